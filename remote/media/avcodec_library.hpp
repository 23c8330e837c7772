#pragma once
// libavcodec, opened when first needed rather than linked. Linked, it and the
// fifty-odd codec libraries it pulls in are mapped and relocated before main
// in every program that holds the media code (about 30 ms of a viewer's start
// on this kind of machine, before anything else can run); opened here, that
// work runs on whichever thread needs it first, or on a thread that prepares
// ahead (preload_avcodec_library). libavutil stays linked: it is small.

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace remote::media {

// The libavcodec functions the media code calls, under their own names.
struct AvcodecLibrary {
    decltype(&::avcodec_find_decoder_by_name) avcodec_find_decoder_by_name;
    decltype(&::avcodec_find_encoder_by_name) avcodec_find_encoder_by_name;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
    decltype(&::avcodec_free_context) avcodec_free_context;
    decltype(&::avcodec_open2) avcodec_open2;
    decltype(&::avcodec_send_packet) avcodec_send_packet;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame;
    decltype(&::avcodec_send_frame) avcodec_send_frame;
    decltype(&::avcodec_receive_packet) avcodec_receive_packet;
    decltype(&::avcodec_default_get_buffer2) avcodec_default_get_buffer2;
    decltype(&::avcodec_align_dimensions2) avcodec_align_dimensions2;
    decltype(&::av_packet_alloc) av_packet_alloc;
    decltype(&::av_packet_free) av_packet_free;
    decltype(&::av_packet_unref) av_packet_unref;
    decltype(&::av_new_packet) av_new_packet;
};

// The library of the major version this was built against, opened on the
// first call and kept for the process's life; a call while another thread
// opens it waits for it. Throws std::runtime_error "Cannot open
// libavcodec.so.N (<loader's reason>)" or "libavcodec.so.N has no <function>";
// a later call tries again.
const AvcodecLibrary& avcodec_library();

// Opens it now on the calling thread, for a thread that prepares ahead of
// need; a failure is left for avcodec_library() to report where it is needed.
void preload_avcodec_library() noexcept;

}  // namespace remote::media
