#include "script/compiler/source_message.h"

namespace script {

namespace {
// A fixed builder refuses what does not fit instead of cutting it, so an
// overlong source name is shortened to leave room for the line and text.
constexpr int32_t kMessagePlaceRoom = 80;
}  // namespace

void SourceMessage::Format(TextBuilder& builder, TextRef text) const {
    const bool cut = text.length > kSourceMessageMaxText;
    if (cut) text = TextRef(text.data, kSourceMessageMaxText);
    TextRef name = sourceName.View();
    const int32_t nameRoom = builder.Capacity() - 1 - kMessagePlaceRoom;
    if (!builder.IsGrowable() && name.length > nameRoom) {
        name = TextRef(name.data, nameRoom > 0 ? nameRoom : 0);
    }
    if (line != -1) {
        builder.SetFormat("%s %03d: %s");
        builder.ArgText(name).ArgInt(line + 1).ArgText(text);
    } else if (!name.IsEmpty()) {
        builder.SetFormat("%s: %s");
        builder.ArgText(name).ArgText(text);
    } else {
        builder.SetFormat("%s");
        builder.ArgText(text);
    }
    if (cut) builder.Append(kMessageEllipsis);
}

void MessageSink_script::Report(const ReportInfo& info, TextRef text) {
    if (info.flags & kReportError) ++errorCount;
    if (forward == nullptr) return;
    char buffer[kTextBuilderLong];
    TextBuilder builder = TextBuilder::OnEmptyBuffer1024(buffer);
    source.Format(builder, text);
    forward->Report(info, builder.Text());
}

}  // namespace script
