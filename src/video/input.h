/*
 * How a video file reaches the FFmpeg libraries (input.cpp), for the video
 * floor's own units only: nothing above it includes libav's headers.
 *
 * The path names a local file and nothing else: it is opened here, a regular
 * file or refused, and the demuxer reads it through our own descriptor, never by
 * a name it could take for a URL, a protocol prefix, a playlist or a pattern.
 * Every other file or URL a demuxer asks for is refused, and so are the demuxers
 * whose nature is to read other files (playlists, lists, manifests).
 */
#ifndef INPUT_H
#define INPUT_H

extern "C" {
#include <libavformat/avformat.h>
}
#include <cstdint>
#include <string>

constexpr int max_video_side = 8192; /* a video's pictures are at most 8192 x 8192 pixels */

/* Opens path into format (allocated by the caller, its interrupt callback set):
 * "" with *err >= 0, or why it is refused, or the library's error in *err.  On
 * failure format is freed and null. */
std::string open_input(AVFormatContext *&format, const std::string &path, int *err);
void close_input(AVFormatContext *&format); /* also of a null or half-open one */
/* avformat_find_stream_info with no picture over the limit decoded (its error
 * in *err), then the best video stream's size against the limits: "" or why not. */
std::string find_streams(AVFormatContext *format, int *err);
/* What decoding pictures of this size and pixel format (-1: not known) takes:
 * the decoder and its threads, the queues, the graph's RGB, the libraries. */
uint64_t decode_bytes(int width, int height, int format);
/* "" when pictures of this size and format are within the limits, and their
 * decode within most bytes, else why not: "larger than the limit: ..." with
 * where (" at frame 14 (0.520 s)", or "") after "limit" */
std::string refuse_size(int width, int height, int format, uint64_t most, const std::string &where);
/* for the decoder's thread_count: decoding_threads, fewer for huge pictures;
 * for codecs that code each picture alone, one a core and one more */
int decoder_threads(const AVCodecParameters *p);
/* libav's interrupt callback of every format context: blocking reads give up
 * once a stop signal is caught */
int stopping(void *);
/* libav's log taken from here on by the reader's messages (messages.cpp), the
 * one place that handles it: nothing of it reaches stderr */
void catch_libav_log();

#endif
