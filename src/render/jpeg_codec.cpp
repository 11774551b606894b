// JPEG through libjpeg's 6b interface, in memory. Kept apart from the rest of
// the engine because jmorecfg.h defines boolean and INT32. Library errors
// long-jump back here, so nothing in these functions has a destructor.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "platform/kernel/kernel.h"
#include "render/image_buffer.h"
#include "render/render_namespace.h"
#include "runtime/base/mspace.h"

namespace render {

namespace {

constexpr int kJpegMessageBytes = 1024;
constexpr uint8_t kJpegStart[2] = {0xFF, 0xD8};
// Handed to the decoder when the data ends early, so it stops at a marker
// instead of reading on.
const JOCTET kJpegFakeEnd[2] = {0xFF, JPEG_EOI};
// Rows handed to libjpeg per call.
constexpr int kRowsPerCall = 16;
// What the decoder may take for its own buffers (a picture of several scans
// keeps all its coefficients, 2 bytes per sample): 8192 x 8192 in colour.
constexpr long kJpegWorkBytes = 512L << 20;

struct JpegErrorManager {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    void (*standardEmit)(j_common_ptr, int);
    // The decoder needed scan data past a marker or the data's end (a cut
    // or damaged file): the rows from there on would be made up.
    bool dataMissing;
    // The data ended before the decoder was done with it.
    bool ranOut;
};

void SendJpegMessage(j_common_ptr cinfo) {
    char text[kJpegMessageBytes];
    (*cinfo->err->format_message)(cinfo, text);
    platform::OutputDebugString(text);
}

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
    SendJpegMessage(cinfo);
    longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

void EmitJpegMessage(j_common_ptr cinfo, int level) {
    auto* errors = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    if (level < 0 && cinfo->err->msg_code == JWRN_HIT_MARKER) errors->dataMissing = true;
    errors->standardEmit(cinfo, level);
}

void InitErrors(JpegErrorManager* errors) {
    jpeg_std_error(&errors->mgr);
    errors->mgr.error_exit = JpegErrorExit;
    errors->mgr.output_message = SendJpegMessage;
    errors->standardEmit = errors->mgr.emit_message;
    errors->mgr.emit_message = EmitJpegMessage;
    errors->dataMissing = false;
    errors->ranOut = false;
}

// ---- JpegMemorySource

void SourceNothing(j_decompress_ptr) {}

boolean SourceFill(j_decompress_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    errors->ranOut = true;
    // Arithmetic-coded scans go on past the end of their data with zero bits
    // and no warning of the marker they meet, so what they decode from here
    // on would be made up (such a file needs its end marker).
    if (cinfo->arith_code) errors->dataMissing = true;
    WARNMS(cinfo, JWRN_JPEG_EOF);
    cinfo->src->next_input_byte = kJpegFakeEnd;
    cinfo->src->bytes_in_buffer = sizeof(kJpegFakeEnd);
    return TRUE;
}

void SourceSkip(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    // A skip past the end stops there; the next read gets the end marker.
    const size_t n = static_cast<size_t>(count) < src->bytes_in_buffer ? static_cast<size_t>(count)
                                                                       : src->bytes_in_buffer;
    src->next_input_byte += n;
    src->bytes_in_buffer -= n;
}

void InitMemorySource(jpeg_source_mgr* src, const uint8_t* data, size_t size) {
    src->next_input_byte = data;
    src->bytes_in_buffer = size;
    src->init_source = SourceNothing;
    src->fill_input_buffer = SourceFill;
    src->skip_input_data = SourceSkip;
    src->resync_to_restart = jpeg_resync_to_restart;
    src->term_source = SourceNothing;
}

// ---- JpegMemoryDestination: a buffer on the calling thread's heap that
// doubles when full.

struct JpegMemoryDestination {
    jpeg_destination_mgr pub;
    uint8_t* buffer;
    size_t capacity;
};

void DestinationNothing(j_compress_ptr) {}

boolean DestinationGrow(j_compress_ptr cinfo) {
    JpegMemoryDestination* dest = reinterpret_cast<JpegMemoryDestination*>(cinfo->dest);
    const size_t used = dest->capacity;
    void* grown = MemRealloc(dest->buffer, 2 * used);
    if (grown == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    dest->buffer = static_cast<uint8_t*>(grown);
    dest->capacity = 2 * used;
    dest->pub.next_output_byte = dest->buffer + used;
    dest->pub.free_in_buffer = dest->capacity - used;
    return TRUE;
}

// The decoder's output, one row at a time or straight into the image.
bool ReadRows(jpeg_decompress_struct* cinfo, ImageBuffer* image) {
    JSAMPROW rows[kRowsPerCall];
    while (cinfo->output_scanline < cinfo->output_height) {
        const JDIMENSION first = cinfo->output_scanline;
        JDIMENSION n = cinfo->output_height - first;
        if (n > kRowsPerCall) n = kRowsPerCall;
        for (JDIMENSION i = 0; i < n; ++i)
            rows[i] = image->Pixel(0, static_cast<int32_t>(first + i));
        if (jpeg_read_scanlines(cinfo, rows, n) == 0) return false;
    }
    return true;
}

}  // namespace

bool ImageBuffer::DecodeJpeg(const uint8_t* data, size_t size, uint32_t flags) {
    if (data == nullptr || size < 2 || data[0] != kJpegStart[0] || data[1] != kJpegStart[1])
        return false;
    jpeg_decompress_struct cinfo;
    JpegErrorManager errors;
    jpeg_source_mgr source;
    cinfo.err = &errors.mgr;
    InitErrors(&errors);
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    InitMemorySource(&source, data, size);
    cinfo.src = &source;
    jpeg_read_header(&cinfo, TRUE);

    // Grey, YCbCr and RGB come out as B, G, R; CMYK and YCCK have no sound
    // reading as colour here.
    if (cinfo.jpeg_color_space != JCS_GRAYSCALE && cinfo.jpeg_color_space != JCS_YCbCr &&
        cinfo.jpeg_color_space != JCS_RGB) {
        platform::OutputDebugString("JPEG colour space not supported");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    if ((flags & kLoadHeaderOnly) != 0) {
        width = static_cast<int32_t>(cinfo.image_width);
        height = static_cast<int32_t>(cinfo.image_height);
        pixelType = kPixels8;
        hasAlpha = false;
        pixelBytes = 3;
        jpeg_destroy_decompress(&cinfo);
        return true;
    }
    const bool alpha = (flags & kLoadAddAlpha) != 0;
    cinfo.dct_method = JDCT_IFAST;
    cinfo.out_color_space = alpha ? JCS_EXT_BGRA : JCS_EXT_BGR;
    // A picture in several scans is read whole here, into coefficient
    // buffers as large as the picture claims: their size is bounded, and
    // data that ends before the last scan does gives no image.
    cinfo.mem->max_memory_to_use = kJpegWorkBytes;
    jpeg_start_decompress(&cinfo);
    if (jpeg_has_multiple_scans(&cinfo) && errors.ranOut) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // Scan data that ends before the picture does gives no image: the rows
    // past it would be made up. The first row is read before the image is
    // made, so that a cut file which claims a huge picture fails before the
    // allocation.
    const JDIMENSION rowBytes = cinfo.output_width * JDIMENSION(cinfo.output_components);
    JSAMPARRAY first = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                  JPOOL_IMAGE, rowBytes, 1);
    if (errors.dataMissing || jpeg_read_scanlines(&cinfo, first, 1) != 1 || errors.dataMissing ||
        !Create(static_cast<int32_t>(cinfo.output_width), static_cast<int32_t>(cinfo.output_height),
                alpha, kPixels8, 3) ||
        pixels8 == nullptr) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    memcpy(Pixel(0, 0), first[0], rowBytes);
    if (!ReadRows(&cinfo, this) || errors.dataMissing) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // Only the end marker may be missing.
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool ImageBuffer::EncodeJpeg(uint8_t** data, size_t* size, int32_t quality,
                             int32_t sampling) const {
    *data = nullptr;
    *size = 0;
    if (pixels8 == nullptr || pixelType != kPixels8 || width <= 0 || height <= 0) return false;
    if (pixelBytes != 1 && pixelBytes != 3 && pixelBytes != 4) return false;

    jpeg_compress_struct cinfo;
    JpegErrorManager errors;
    JpegMemoryDestination dest;
    dest.capacity = PixelCount() * 4;
    if (dest.capacity < kJpegMessageBytes) dest.capacity = kJpegMessageBytes;
    dest.buffer = static_cast<uint8_t*>(MemResize(nullptr, dest.capacity));
    if (dest.buffer == nullptr) return false;
    dest.pub.next_output_byte = dest.buffer;
    dest.pub.free_in_buffer = dest.capacity;
    dest.pub.init_destination = DestinationNothing;
    dest.pub.empty_output_buffer = DestinationGrow;
    dest.pub.term_destination = DestinationNothing;

    cinfo.err = &errors.mgr;
    InitErrors(&errors);
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        MemFree(dest.buffer);
        return false;
    }
    jpeg_create_compress(&cinfo);
    cinfo.dest = &dest.pub;
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = pixelBytes;
    cinfo.in_color_space = pixelBytes == 1   ? JCS_GRAYSCALE
                           : pixelBytes == 3 ? JCS_EXT_BGR
                                             : JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, FALSE);
    cinfo.comp_info[0].h_samp_factor = sampling;
    cinfo.comp_info[0].v_samp_factor = sampling;
    cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    JSAMPROW rows[kRowsPerCall];
    while (cinfo.next_scanline < cinfo.image_height) {
        const JDIMENSION first = cinfo.next_scanline;
        JDIMENSION n = cinfo.image_height - first;
        if (n > kRowsPerCall) n = kRowsPerCall;
        for (JDIMENSION i = 0; i < n; ++i)
            rows[i] = const_cast<uint8_t*>(Pixel(0, static_cast<int32_t>(first + i)));
        jpeg_write_scanlines(&cinfo, rows, n);
    }
    jpeg_finish_compress(&cinfo);
    const size_t length = dest.capacity - dest.pub.free_in_buffer;
    jpeg_destroy_compress(&cinfo);
    if (void* shrunk = MemRealloc(dest.buffer, length)) dest.buffer = static_cast<uint8_t*>(shrunk);
    *data = dest.buffer;
    *size = length;
    return true;
}

}  // namespace render
