/*
 * Writes a message to the log as one UTF-8 error line before handing it to the platform's message
 * box.
 */
#include "runtime/system/message_box.h"

#include "runtime/base/counted_string.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/text_convert.h"

namespace runtime {

int32_t MessageBoxW(platform::WindowHandle owner, const char16_t* text, const char16_t* caption,
                    uint32_t flags) {
    // Null parts become empty for the log line; the platform call gets the pointers unchanged.
    const String line = WideToUtf8(WString::Concat(
        WString::Concat(WTextRef(caption != nullptr ? caption : u""), WTextRef(u": ")),
        WTextRef(text != nullptr ? text : u"")));
    LogLine(kLogError, line.Data());
    return platform::MessageBox(owner, text, caption, flags);
}

}  // namespace runtime
