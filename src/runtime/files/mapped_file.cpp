/*
 * Wraps a platform file mapping in two stages: Open creates the mapping and records the size, and
 * Map creates the view on first need, then hands out that same view until Unmap or Close. Open
 * first closes what was open before, so pointers into an earlier view do not outlive it. Close
 * unmaps the view before it closes the mapping.
 */
#include "runtime/files/mapped_file.h"

#include "platform/kernel/kernel.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/text_builder.h"
#include "runtime/files/file_system.h"
#include "runtime/files/path.h"

namespace runtime {

bool MappedFile::Open(const Path& path, bool copyOnWrite) {
    Close();
    const uint32_t access = platform::kGenericRead | (copyOnWrite ? platform::kGenericWrite : 0u);
    platform::FileHandle file = platform::CreateFile(
        FileNameOf(path.ToWide()), access, platform::kShareRead, platform::kOpenExisting, 0);
    if (file == nullptr) return false;
    uint64_t size = 0;
    platform::GetFileSizeEx(file, &size);
    fileSize = static_cast<uint32_t>(size);
    writable = copyOnWrite;
    mapping = platform::CreateFileMapping(file, copyOnWrite);
    // The handle is needed only up to here: Map works from the mapping alone.
    platform::CloseHandle(file);
    return true;
}

void* MappedFile::Map() {
    if (mapping == nullptr) return nullptr;
    if (view != nullptr) return view;
    view = platform::MapViewOfFile(mapping);
    if (view == nullptr) {
        char line[kTextBuilderShort];
        auto text = TextBuilder::OnBuffer80(line, "out of virtual memory: map size %08X");
        text.ArgInt(fileSize);
        LogLine(kLogError, text.Data());
        platform::RaiseException(platform::kExceptionAccessViolation);
    }
    return view;
}

void MappedFile::Unmap() {
    if (view == nullptr) return;
    platform::UnmapViewOfFile(mapping, view);
    view = nullptr;
}

bool MappedFile::Close() {
    if (mapping == nullptr) return false;
    Unmap();
    const bool closed = platform::CloseMapping(mapping);
    mapping = nullptr;
    return closed;
}

}  // namespace runtime
