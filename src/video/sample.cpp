/*
 * The sampler, (a): the 160 x 96 sampled pixels of a picture out of the graph,
 * and the part of a picture (its groups of rows and columns that hold them) that
 * the graph may be given instead of the whole where that gives the same pixels.
 *
 * The sampled pixels of a picture in one of the PNG encoder's formats, each as
 * the PNG reader takes that kind of PNG: 16-bit channels by their high byte,
 * grey as equal channels, alpha dropped, a palette's colours as stored.
 */
extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}
#include <allegro.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "reader.h"

static_assert(video_frame_pixels == frame_bytes, "a video frame is a frame");

/* The formats the sampler reads, and where each keeps a pixel's red, green and
 * blue bytes (of a 16-bit channel its high byte): a pixel's bytes, then the
 * three bytes' places in it; 0 bytes: a pixel read apart (sample_pixel). */
struct byte_layout {
	int format, bytes, r, g, b;
};
static const byte_layout layouts[] = {
	{AV_PIX_FMT_RGB24, 3, 0, 1, 2},    {AV_PIX_FMT_RGBA, 4, 0, 1, 2},   {AV_PIX_FMT_RGB48BE, 6, 0, 2, 4},
	{AV_PIX_FMT_RGBA64BE, 8, 0, 2, 4}, {AV_PIX_FMT_GRAY8, 1, 0, 0, 0},  {AV_PIX_FMT_YA8, 2, 0, 0, 0},
	{AV_PIX_FMT_GRAY16BE, 2, 0, 0, 0}, {AV_PIX_FMT_YA16BE, 4, 0, 0, 0}, {AV_PIX_FMT_MONOBLACK, 0, 0, 0, 0},
	{AV_PIX_FMT_PAL8, 0, 0, 0, 0},
};

static const byte_layout *layout_of(int format)
{
	for (const byte_layout &l : layouts)
		if (l.format == format)
			return &l;
	return nullptr;
}

/* a pixel of a format whose pixels are not whole bytes of their own */
static uint32_t sample_pixel(const AVFrame *p, int x, int y)
{
	const uint8_t *row = p->data[0] + static_cast<ptrdiff_t>(y) * p->linesize[0];
	if (p->format == AV_PIX_FMT_MONOBLACK) {
		int v = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
		return makecol32(v, v, v);
	}
	uint32_t argb = reinterpret_cast<const uint32_t *>(p->data[1])[row[x]]; /* PAL8 */
	return makecol32((argb >> 16) & 255, (argb >> 8) & 255, argb & 255);
}

bool sampled_format(int format)
{
	return layout_of(format);
}

/* The first row (column) of the group of group rows (columns) that holds sampled
 * row (column) j of a picture size rows (columns) long, groups starting at a
 * multiple of align: the one holding it, or a window around it. */
static int group_start(int size, int samples, int group, int align, int j)
{
	int y = sample_index(size, samples, j);
	return std::min(std::max((y - group / 2 + align / 2) / align * align, 0), size - group);
}

/* Where sampled row (column) j stands in the picture's gathered part of groups of
 * group rows (columns) each, one after another, or with group 0 in that picture
 * itself. */
static int gathered_index(int size, int samples, int group, int align, int j)
{
	int y = sample_index(size, samples, j);
	return group ? j * group + y - group_start(size, samples, group, align, j) : y;
}

int sampled_row(int height, gather part, int j)
{
	return gathered_index(height, frame_height, part.rows, part.row_align, j);
}

/* p's sampled pixels, p being the part (see gather) of a picture width x height */
void sample_picture(const AVFrame *p, int width, int height, gather part, uint32_t *source)
{
	const byte_layout *l = layout_of(p->format);
	if (!l) { /* refused before sampling: see sampled_format */
		std::fill(source, source + frame_bytes, 0);
		return;
	}
	int cols[frame_width];
	for (int k = 0; k < frame_width; k++)
		cols[k] = gathered_index(width, frame_width, part.cols, part.cols, k);
	/* makecol32's shifts, read once: the stores into source could change them for all the compiler knows */
	const int red = _rgb_r_shift_32, green = _rgb_g_shift_32, blue = _rgb_b_shift_32;
	const int bytes = l->bytes, r = l->r, g = l->g, b = l->b;
	for (int j = 0; j < frame_height; j++) {
		int y = gathered_index(height, frame_height, part.rows, part.row_align, j);
		const uint8_t *row = p->data[0] + static_cast<ptrdiff_t>(y) * p->linesize[0];
		uint32_t *out = source + j * frame_width;
		if (!bytes)
			for (int k = 0; k < frame_width; k++)
				out[k] = sample_pixel(p, cols[k], y);
		else
			for (int k = 0; k < frame_width; k++) {
				const uint8_t *q = row + cols[k] * bytes;
				out[k] = q[r] << red | q[g] << green | q[b] << blue;
			}
	}
}

/* ---- converting only the sampled pixels -------------------------------------------
 * The sampler reads 96 rows and 160 columns of a picture, but the graph converts it
 * whole.  Where the conversion makes each pixel of RGB from its own pixels of the
 * picture alone (as the scaler's conversion of an unscaled picture does, in pairs
 * of columns, and for 8-bit 4:2:0 or 4:2:2 in pairs of rows; 10-bit 4:2:0 takes
 * the few rows around that its chroma's vertical filter reaches), the graph can
 * be given just the groups of rows, or of columns, or both, that hold the sampled
 * ones, one after another: the same bytes for a fraction of the work (192 of 720
 * rows, 320 of 1280 columns).  That it does is not assumed but tried, for each
 * graph: a picture of noise of the same size, format and colour properties,
 * converted whole and as its part, must give the same sampled pixels (tried once
 * a process for each size, format, colour matrix and range: see gathering; the
 * filtering thread tries the header's before the first picture comes).  Only for
 * pictures that go through nothing but the conversion (no user's graph, no
 * turning), so the pixels reach the scaler as they are, and only where it at least
 * halves the rows or the columns (a window of rows: saves a quarter of them).
 * Where the chroma has every row, the sampled rows alone are tried first.
 * Windows are tried from the smallest up, so one too small for the filter's
 * reach fails and the next is tried.  Pictures of more than 8 bits go to the
 * converters; for them the scaler asked for the sampled rows alone
 * (scale_rows) is tried first, every part, and then the graph's conversion;
 * and before those, where the chroma is of pairs of columns, the same with the
 * sampled columns alone, each with its pair's chroma (widened_format). */

static const AVPixFmtDescriptor *row_format(int format)
{
	const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(format));
	bool plain = d && !(d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL));
	return plain ? d : nullptr;
}

/* rows of plane i of format d for a picture's row: chroma planes may hold fewer */
static int plane_shift(const AVPixFmtDescriptor *d, int plane)
{
	return (plane == 1 || plane == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB) ? d->log2_chroma_h : 0;
}

/* cols groups of bytes each from row at the offsets from, one after another into
 * to; a group of columns is a few bytes, so the copies are of a known size */
template <int bytes> static void copy_groups(uint8_t *to, const uint8_t *row, const int *from, int cols)
{
	for (int k = 0; k < cols; k++, to += bytes)
		memcpy(to, row + from[k], bytes);
}

static void copy_row(uint8_t *to, const uint8_t *row, const int *from, int cols, int bytes)
{
	switch (bytes) {
	case 1:  copy_groups<1>(to, row, from, cols); break;
	case 2:  copy_groups<2>(to, row, from, cols); break;
	case 4:  copy_groups<4>(to, row, from, cols); break;
	case 8:  copy_groups<8>(to, row, from, cols); break;
	default:
		for (int k = 0; k < cols; k++, to += bytes)
			memcpy(to, row + from[k], bytes);
	}
}

static void fill_noise(AVFrame *n, uint64_t seed);

/* p's part: its groups of rows and of columns that hold the sampled pixels.
 * Where the scaler is asked for the sampled rows alone, of the full planes
 * (luma, alpha) only the sampled rows are copied: it reads no other row of
 * them, as the picture of noise shows, the rows left holding other noise. */
picture gather_part(const AVFrame *p, gather part, bool noisy)
{
	const AVPixFmtDescriptor *d = row_format(p->format);
	picture g(av_frame_alloc());
	if (!d || !g)
		return nullptr;
	AVPixelFormat format = AVPixelFormat(p->format), to = AVPixelFormat(part.format >= 0 ? part.format : p->format);
	g->format = to;
	g->width = part.cols ? frame_width * part.cols : p->width;
	g->height = part.rows ? frame_height * part.rows : p->height;
	if (av_frame_get_buffer(g.get(), 0) < 0 || av_frame_copy_props(g.get(), p) < 0)
		return nullptr;
	if (noisy)
		fill_noise(g.get(), 67890);
	int groups = part.rows ? frame_height : 1, tall = part.rows ? part.rows : p->height;
	bool yuv = !(d->flags & AV_PIX_FMT_FLAG_RGB);
	struct row_copy {
		const uint8_t *from;
		uint8_t *to;
	};
	std::vector<row_copy> rows;
	const size_t ahead = 2;
	for (int i = 0; i < av_pix_fmt_count_planes(format); i++) {
		bool lone = part.rows_alone && part.rows && yuv && (i == 0 || i == 3);
		int shift = plane_shift(d, i), from[frame_width], bytes = g->linesize[i], cols = 1;
		if (part.cols) { /* the bytes of each group of columns, all groups alike */
			/* a lone column's chroma: its pair's (groups are already whole pairs) */
			int pair = yuv && (i == 1 || i == 2) ? (1 << d->log2_chroma_w) - 1 : 0;
			bytes = av_image_get_linesize(to, part.cols, i), cols = frame_width;
			for (int k = 0; k < frame_width; k++) {
				int x = group_start(p->width, frame_width, part.cols, part.cols, k) & ~pair;
				from[k] = av_image_get_linesize(format, x, i);
			}
		} else {
			bytes = av_image_get_linesize(format, p->width, i), from[0] = 0;
		}
		rows.clear();
		for (int j = 0; j < groups; j++) {
			int y = part.rows ? group_start(p->height, frame_height, part.rows, part.row_align, j) >> shift : 0;
			for (int r = 0; r < tall >> shift; r++)
				if (!lone || y + r == sample_index(p->height, frame_height, j))
					rows.push_back({p->data[i] + (ptrdiff_t)(y + r) * p->linesize[i],
							g->data[i] + (ptrdiff_t)((j * tall >> shift) + r) * g->linesize[i]});
		}
		/* the decoder's rows are seldom in this core's cache: the next ones asked for
		 * while this one is copied */
		int span = cols > 1 ? from[cols - 1] + bytes : bytes;
		for (size_t k = 0; k < rows.size(); k++) {
			if (k + ahead < rows.size())
				for (int at = 0; at < span; at += 64)
					__builtin_prefetch(rows[k + ahead].from + at);
			copy_row(rows[k].to, rows[k].from, from, cols, bytes);
		}
	}
	return g;
}

/* p through a graph of the conversion alone, to format (-1: the one it picks) */
static picture convert_alone(const source &s, const AVFrame *p, int format, int slices = 1)
{
	graph f;
	f.to_format = format;
	f.scaler_threads = slices;
	picture out(av_frame_alloc());
	bool ok = out && make_graph(f, s, video_choice(), p, p->width, p->height).empty() &&
		  av_buffersrc_add_frame_flags(f.in, const_cast<AVFrame *>(p), AV_BUFFERSRC_FLAG_KEEP_REF) >= 0 &&
		  av_buffersink_get_frame(f.out, out.get()) >= 0;
	free_graph(f);
	return ok ? std::move(out) : nullptr;
}

/* a picture like p (size, format, colour properties) of noise */
static picture noise_like(const AVFrame *p)
{
	picture n(av_frame_alloc());
	if (!n)
		return nullptr;
	n->format = p->format, n->width = p->width, n->height = p->height;
	if (av_frame_get_buffer(n.get(), 0) < 0 || av_frame_copy_props(n.get(), p) < 0)
		return nullptr;
	n->pts = 0;
	fill_noise(n.get(), 12345);
	return n;
}

/* n's buffers filled with noise from seed (xorshift, eight bytes a step) */
static void fill_noise(AVFrame *n, uint64_t seed)
{
	for (int i = 0; i < AV_NUM_DATA_POINTERS && n->buf[i]; i++)
		for (size_t k = 0; k < n->buf[i]->size; k += 8) {
			seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
			memcpy(n->buf[i]->data + k, &seed, std::min<size_t>(8, n->buf[i]->size - k));
		}
}

/* whether noise n, converted as part, gives the sampled pixels of whole, its whole conversion */
static bool same_samples(const source &s, const AVFrame *n, const AVFrame *whole, gather part)
{
	picture g = gather_part(n, part, part.rows_alone);
	if (g && part.rows_alone) {
		SwsContext *c = make_row_scaler(g.get(), whole->format, part);
		picture out(av_frame_alloc());
		bool ok = c && out && scale_rows(c, g.get(), out.get(), n->height, part);
		sws_freeContext(c);
		g = ok ? std::move(out) : nullptr;
	} else if (g) {
		g = convert_alone(s, g.get(), whole->format);
	}
	if (!g || g->format != whole->format)
		return false;
	std::vector<uint32_t> want(frame_bytes), got(frame_bytes);
	sample_picture(whole, n->width, n->height, gather(), want.data());
	sample_picture(g.get(), n->width, n->height, part, got.data());
	return want == got;
}

/* The format of d's planes but with the chroma of every column (yuv420p10 ->
 * yuv440p10, yuv422p10 -> yuv444p10), where d's chroma is of pairs of columns;
 * -1: none.  Each sampled column can then be gathered alone with its pair's
 * chroma, and the scaler, asked for a colour of each pixel's own, makes half the
 * pixels it makes of pairs. */
static int widened_format(const AVPixFmtDescriptor *d)
{
	if (d->log2_chroma_w != 1 || (d->flags & AV_PIX_FMT_FLAG_RGB) || d->nb_components < 3)
		return -1;
	for (const AVPixFmtDescriptor *w = av_pix_fmt_desc_next(nullptr); w; w = av_pix_fmt_desc_next(w)) {
		bool same = w->log2_chroma_w == 0 && w->log2_chroma_h == d->log2_chroma_h &&
			    w->nb_components == d->nb_components && w->flags == d->flags;
		for (int i = 0; same && i < d->nb_components; i++) {
			const AVComponentDescriptor &a = d->comp[i], &b = w->comp[i];
			same = a.plane == b.plane && a.step == b.step && a.offset == b.offset && a.shift == b.shift &&
			       a.depth == b.depth;
		}
		if (same)
			return av_pix_fmt_desc_get_id(w);
	}
	return -1;
}

/* The part to give the graph for pictures like p (of format d), converted to
 * format (-1: the one it picks, told in *picked), as the picture of noise shows
 * it; none: all of them. */
static gather prove(const source &s, const AVFrame *p, const AVPixFmtDescriptor *d, int format, int *picked)
{
	int align = std::max(2, 1 << d->log2_chroma_h), cols = std::max(2, 1 << d->log2_chroma_w);
	int rows = p->height % align || frame_height * align * 2 > p->height ? 0 : align;
	cols = p->width % cols || frame_width * cols * 2 > p->width ? 0 : cols;
	if (!rows && !cols)
		return gather();
	/* rows that take their neighbours' too: windows of two to four groups around
	 * each, where that saves a quarter */
	std::vector<gather> parts, windows;
	for (int window = 2 * align; rows && window <= 4 * align && frame_height * window * 4 <= p->height * 3;
	     window += align)
		windows.push_back(gather{window, cols, align});
	parts.push_back(gather{rows, cols, align});
	parts.insert(parts.end(), windows.begin(), windows.end());
	parts.push_back(gather{0, cols, 0});
	parts.push_back(gather{rows, 0, align});
	for (gather w : windows)
		parts.push_back(gather{w.rows, 0, align});
	/* the picture of noise whole, in slices on up to 8 threads (slices give the
	 * same bytes): the first pictures wait for it, while the decoder, just
	 * started, leaves cores free */
	picture n = noise_like(p), whole = n ? convert_alone(s, n.get(), format, std::min(av_cpu_count(), 8)) : nullptr;
	if (!whole || !sampled_format(whole->format) || whole->format == AV_PIX_FMT_PAL8)
		return gather();
	*picked = whole->format;
	bool deep = whole->format == AV_PIX_FMT_RGB48BE || whole->format == AV_PIX_FMT_RGBA64BE;
	/* where the chroma is of pairs of columns, first the sampled columns alone in
	 * the format whose chroma has every column, each sampled row asked for alone:
	 * half the columns of pairs */
	int wide = deep && cols == 2 ? widened_format(d) : -1;
	std::vector<gather> narrow;
	if (wide >= 0 && d->log2_chroma_h == 0 && frame_height * 2 <= p->height)
		narrow.push_back(gather{1, 1, 1, true, wide});
	for (gather part : parts)
		if (wide >= 0 && part.rows && part.cols)
			narrow.push_back(gather{part.rows, 1, part.row_align, true, wide});
	for (gather part : narrow)
		if (same_samples(s, n.get(), whole.get(), part))
			return part;

	/* where the chroma has every row, then the sampled rows alone, each a group:
	 * a sixth to a tenth of the rows, converted in one call */
	gather single{1, cols, 1};
	if (d->log2_chroma_h == 0 && frame_height * 2 <= p->height && same_samples(s, n.get(), whole.get(), single))
		return single;
	for (bool alone : {true, false})
		for (gather part : parts) {
			part.rows_alone = alone;
			if ((part.rows || part.cols) && (!alone || (deep && part.cols)) &&
			    same_samples(s, n.get(), whole.get(), part))
				return part;
		}
	return gather();
}

/* What the picture of noise showed, by all it depends on (size, format, colour
 * matrix, range, chroma siting, the format asked for): a process tries each
 * kind of picture once (a batch's worker its videos, the tuner its reopenings). */
struct proof_key {
	int w, h, format, space, range, siting, to;
	bool operator<(const proof_key &o) const
	{
		return std::tie(w, h, format, space, range, siting, to) <
		       std::tie(o.w, o.h, o.format, o.space, o.range, o.siting, o.to);
	}
};
struct proof {
	gather part;
	int picked; /* -1: none */
};
static std::mutex proofs_lock; /* guards proofs */
static std::map<proof_key, proof> proofs;

gather gathering(const source &s, const video_choice &c, const AVFrame *p, int format, int *picked)
{
	const AVPixFmtDescriptor *d = row_format(p->format);
	if (!d || !c.filter.empty() || !lead_filters(s, video_choice()).empty() || p->width <= 0 || p->height <= 0)
		return gather();
	proof_key key{p->width, p->height, p->format, p->colorspace, p->color_range, p->chroma_location, format};
	proof known{gather(), -1};
	bool found;
	{
		std::lock_guard<std::mutex> hold(proofs_lock);
		auto at = proofs.find(key);
		found = at != proofs.end();
		if (found)
			known = at->second;
	}
	if (!found) {
		known.part = prove(s, p, d, format, &known.picked);
		std::lock_guard<std::mutex> hold(proofs_lock);
		proofs[key] = known;
	}
	if (known.picked >= 0)
		*picked = known.picked;
	return known.part;
}
