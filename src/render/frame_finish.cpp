/*
 * Marks the end of the issued commands with an event query and polls it without sleeping until the
 * GPU gets there, a poll fails or the deadline passes.
 */
#include "render/frame_finish.h"

#include <cstdio>

#include "platform/gpu/gpu.h"
#include "platform/kernel/counter_deadline.h"
#include "render/render_device.h"
#include "runtime/base/log_hook.h"

namespace render {

bool FinishDeviceWork(dx9::Device& device, uint32_t limitMilliseconds) {
    platform::gpu::Query* query = device.eventQuery;
    if (query == nullptr) return false;
    query->Issue(platform::gpu::kIssueEnd);
    platform::CounterDeadline deadline;
    // Multiplying before dividing keeps the precision: 2000 ms at 10,000,000 counts per second is
    // 20,000,000 counts.
    deadline.Start(int64_t(limitMilliseconds) * platform::QueryPerformanceFrequency() / 1000);
    for (;;) {
        const platform::gpu::Result r = query->GetData(nullptr, 0, platform::gpu::kGetDataFlush);
        if (r == platform::gpu::kOk) return true;
        if (r != platform::gpu::kFalse) return false;
        // Tested after the poll, so the query is read at least once even with a limit of 0.
        if (deadline.Passed()) break;
    }
    char line[96];
    snprintf(line, sizeof(line), "render: the device did not finish the frame within %u ms",
             limitMilliseconds);
    LogLine(kLogError, line);
    return false;
}

}  // namespace render
