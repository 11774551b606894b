/*
 * Signalled is tested first, so an event carrying both flags reads as signaled, not discarded.
 */
#include "script/script_event.h"

TextRef ScriptEvent::StateText() const {
    if (IsSignalled()) return TextRef("event: signaled");
    if (IsDiscarded()) return TextRef("event: discarded");
    return TextRef("event: active");
}

void ScriptEvent::Release() {
    if (--referenceCount <= 0) delete this;
}
