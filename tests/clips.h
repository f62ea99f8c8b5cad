// Small generators of video files that lie about themselves, made from clips the
// ffmpeg program writes: what a header claims is patched, the rest left alone.
#ifndef CLIPS_H
#define CLIPS_H

#include <string>

#include "images.h"

// An H.264 stream (Annex B) whose first sequence parameter set claims w x h
// pixels (multiples of 16); the slices are the clip's own.
bytes h264_claiming(const bytes &stream, unsigned w, unsigned h);
// An MP4 whose H.264 sample entry claims w x h pixels; the stream is the clip's own.
bytes mp4_claiming(const bytes &mp4, unsigned w, unsigned h);
// A MOV (moov after the media data) whose tracks' data references name the file
// at path instead of the movie itself.
bytes mov_referring_to(const bytes &mov, const std::string &path);

// The same, with the data reference naming path in a box of its own under
// parent (edts, udta, mdia: boxes whose children the demuxer reads), put at
// the end of each track, after its own (self-contained) reference.
bytes mov_referring_under(const bytes &mov, const std::string &path, const std::string &parent);
// An MPEG-TS whose nth PES header of the video that holds both PTS and DTS has
// its PTS moved seconds later: one picture whose time leaps, the decoding
// times left as they were.
bytes ts_with_pts_leap(const bytes &ts, int nth, int seconds);

#endif
