#include "media/decode/jpeg_encoder.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <jpeglib.h>

#include "media/decode/checkerboard.hpp"

namespace qm::media {

namespace {

constexpr std::size_t kChunk = 65'536;

// Everything libjpeg writes to lives here, outside the frame that libjpeg's error exit jumps
// out of, so nothing with a destructor is skipped and no local changes after setjmp.
struct Compression {
    jpeg_compress_struct info{};
    struct Error {
        jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
        std::jmp_buf jump;
        char message[JMSG_LENGTH_MAX];
    } error{};
    struct Destination {
        jpeg_destination_mgr manager;  // first, as above
        std::string* out;
        unsigned char buffer[kChunk];
    } destination{};
};

[[noreturn]] void jump_out(j_common_ptr info) {
    auto* error = reinterpret_cast<Compression::Error*>(info->err);
    info->err->format_message(info, error->message);
    std::longjmp(error->jump, 1);
}

void keep_quiet(j_common_ptr) {}  // libjpeg would print its warnings on stderr

void start_chunk(j_compress_ptr info) {
    auto* d = reinterpret_cast<Compression::Destination*>(info->dest);
    d->manager.next_output_byte = d->buffer;
    d->manager.free_in_buffer = kChunk;
}

boolean flush_chunk(j_compress_ptr info) {
    auto* d = reinterpret_cast<Compression::Destination*>(info->dest);
    d->out->append(reinterpret_cast<const char*>(d->buffer), kChunk);
    start_chunk(info);
    return TRUE;
}

void flush_rest(j_compress_ptr info) {
    auto* d = reinterpret_cast<Compression::Destination*>(info->dest);
    d->out->append(reinterpret_cast<const char*>(d->buffer), kChunk - d->manager.free_in_buffer);
}

// Returns false with c.error.message filled when libjpeg gave up. `pixels` are the image's rows;
// `comment` (empty: none) goes into a COM segment.
bool compress(Compression& c, const DecodedRgb& image, std::span<const std::uint8_t> pixels, int quality,
              std::string_view comment) {
    jpeg_compress_struct& info = c.info;
    info.err = jpeg_std_error(&c.error.manager);
    c.error.manager.error_exit = jump_out;
    c.error.manager.output_message = keep_quiet;
    if (setjmp(c.error.jump) != 0) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    c.destination.manager.init_destination = start_chunk;
    c.destination.manager.empty_output_buffer = flush_chunk;
    c.destination.manager.term_destination = flush_rest;
    info.dest = &c.destination.manager;
    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    info.optimize_coding = FALSE;
    jpeg_set_quality(&info, quality, TRUE);
    if (quality >= 90) {
        for (int i = 0; i < info.num_components; ++i) {
            info.comp_info[i].h_samp_factor = 1;
            info.comp_info[i].v_samp_factor = 1;
        }
    }
    info.write_JFIF_header = FALSE;
    jpeg_start_compress(&info, TRUE);
    if (!comment.empty())
        jpeg_write_marker(&info, JPEG_COM, reinterpret_cast<const JOCTET*>(comment.data()),
                          static_cast<unsigned>(comment.size()));
    const std::size_t stride = std::size_t{image.width} * 3;
    while (info.next_scanline < info.image_height) {
        // libjpeg's row type is not const, but it only reads the rows it is given.
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

Result<std::string> encode_jpeg(const DecodedRgb& image, int quality) {
    const std::size_t expected = std::size_t{image.width} * image.height * 3;
    if (image.width == 0 || image.height == 0 || image.pixels.size() != expected)
        return fail("invalid RGB buffer length: got {}, expected {}", image.pixels.size(), expected);
    const std::size_t plane = std::size_t{image.width} * image.height;
    if (!image.alpha.empty() && image.alpha.size() != plane)
        return fail("invalid alpha plane length: got {}, expected {}", image.alpha.size(), plane);
    if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
        return fail("jpeg encode failed: image too large for JPEG ({}x{})", image.width, image.height);
    std::vector<std::uint8_t> on_board;
    std::span<const std::uint8_t> pixels = image.pixels;
    std::string_view comment;
    if (!image.alpha.empty()) {
        on_board = onto_checkerboard(image);
        pixels = on_board;
        comment = kCheckerboardComment;
    }
    std::string out;
    auto c = std::make_unique<Compression>();  // the chunk buffer is too big for a thread stack
    c->destination.out = &out;
    if (!compress(*c, image, pixels, std::clamp(quality, 1, 100), comment))
        return fail("jpeg encode failed: {}", c->error.message);
    return out;
}

}  // namespace qm::media
