/*
 * Maps a failure code of the device layer to a fixed English sentence. The lookup scans a small
 * constant table private to this unit, with no allocation and no state that changes between calls.
 * The returned pointer refers to a string literal, so it stays valid for the whole run and the
 * caller must not free it. A code without an entry gives null rather than a generic text, which
 * leaves the fallback wording to the caller.
 */
#include "platform/gpu/gpu.h"

namespace platform::gpu {

namespace {

struct ResultTextEntry {
    Result code;
    const char* text;
};

// The first match wins, so a code listed twice would show only its earlier text; otherwise the
// order is free. kErrNotImplemented and kErrWasStillDrawing have no entry, nor do the success
// codes kOk and kFalse.
constexpr ResultTextEntry kResultTexts[] = {
    {kErrFail, "An undetermined error occurred inside the Direct3D subsystem."},
    {kErrOutOfMemory, "Direct3D could not allocate sufficient memory to complete the call."},
    {kErrInvalidArg, "An invalid parameter was passed to the returning function."},
    {kErrOutOfVideoMemory,
     "Direct3D does not have enough display memory to perform the operation."},
    {kErrWrongTextureFormat, "The pixel format of the texture surface is not valid."},
    {kErrUnsupportedColorOperation,
     "The device does not support a specified texture-blending operation for color values."},
    {kErrUnsupportedColorArg,
     "The device does not support a specified texture-blending argument for color values."},
    {kErrUnsupportedAlphaOperation,
     "The device does not support a specified texture-blending operation for the alpha "
     "channel."},
    {kErrUnsupportedAlphaArg,
     "The device does not support a specified texture-blending argument for the alpha channel."},
    {kErrTooManyOperations,
     "The application is requesting more texture-filtering operations than the device "
     "supports."},
    {kErrConflictingTextureFilter, "The current texture filters cannot be used together."},
    {kErrUnsupportedFactorValue, "The device does not support the specified texture factor value."},
    {kErrConflictingRenderState, "The currently set render states cannot be used together."},
    {kErrUnsupportedTextureFilter, "The device does not support the specified texture filter."},
    {kErrConflictingTexturePalette,
     "The current textures cannot be used simultaneously. This generally occurs when a "
     "multitexture device requires that all palletized textures simultaneously enabled also "
     "share the same palette."},
    {kErrDriverInternalError, "Internal driver error."},
    {kErrNotFound, "The requested item was not found."},
    {kErrMoreData, "There is more data available than the specified buffer size can hold."},
    {kErrDeviceLost,
     "The device is lost and cannot be restored at the current time, so rendering is not "
     "possible."},
    {kErrDeviceNotReset, "The device cannot be reset."},
    {kErrNotAvailable, "This device does not support the queried technique."},
    {kErrInvalidDevice, "The requested device type is not valid."},
    {kErrInvalidCall,
     "The method call is invalid. For example, a method's parameter may have an invalid "
     "value."},
};

}  // namespace

const char* ResultText(Result code) {
    for (const auto& e : kResultTexts)
        if (e.code == code) return e.text;
    // Reached for kOk as well as for unlisted failures, so null does not mean success. Test the
    // pointer before handing it to a %s or a std::string.
    return nullptr;
}

}  // namespace platform::gpu
