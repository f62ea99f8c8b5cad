/*
 * The buffers of the decoder's pictures.
 *
 * Where the decoder takes buffers of ours (AV_CODEC_CAP_DR1) for pictures of
 * whole bytes a pixel, they are laid out as libavcodec lays out its own: the
 * size rounded up as the decoder asks (avcodec_align_dimensions2), each plane's
 * rows a multiple of 64 bytes and of what the decoder asks, 16 + 63 bytes to
 * spare after each plane; and they are kept in a pool a plane, as there.  But a
 * buffer the pool has none of is mapped afresh, where libavcodec clears one it
 * allocates: the kernel's pages come zeroed, so a new picture holds zeros as
 * libavcodec's would, and each page is first touched by the decoder's thread
 * that writes it.  libavcodec's clearing runs on the one thread that feeds a
 * threaded decoder, for every new buffer, while the others wait: on many cores
 * a quarter of the decoding time of a 6 s ProRes clip.
 */
extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}
#include <sys/mman.h>

#include <algorithm>

#include "reader.h"

static void unmap_block(void *size, uint8_t *data)
{
	munmap(data, reinterpret_cast<size_t>(size));
}

static AVBufferRef *mapped_block(size_t size)
{
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	AVBufferRef *b = av_buffer_create(static_cast<uint8_t *>(p), size, unmap_block, reinterpret_cast<void *>(size), 0);
	if (!b)
		munmap(p, size);
	return b;
}

picture_pools::~picture_pools()
{
	for (AVBufferPool *&p : pools)
		av_buffer_pool_uninit(&p); /* each freed as its last buffer comes back */
}

/* p's layout and pools for pictures like f: false where ours would not do */
static bool lay_out(AVCodecContext *c, const AVFrame *f, picture_pools &p)
{
	for (AVBufferPool *&pool : p.pools)
		av_buffer_pool_uninit(&pool);
	p.w = 0;
	int width = f->width, height = f->height, align[AV_NUM_DATA_POINTERS];
	avcodec_align_dimensions2(c, &width, &height, align);
	AVPixelFormat format = AVPixelFormat(f->format);
	/* wider until every plane's rows come out aligned: not each row's length
	 * rounded alone, which would break the planes' proportions */
	int lines[4];
	bool aligned = false;
	for (int tries = 0; !aligned && tries < 16 && width > 0; tries++, width += width & -width) {
		if (av_image_fill_linesizes(lines, format, width) < 0)
			return false;
		aligned = true;
		for (int i = 0; i < 4; i++)
			aligned = aligned && lines[i] % std::max(align[i], 64) == 0;
	}
	ptrdiff_t strides[4] = {lines[0], lines[1], lines[2], lines[3]};
	size_t sizes[4];
	if (!aligned || av_image_fill_plane_sizes(sizes, format, height, strides) < 0)
		return false;
	for (int i = 0; i < 4 && sizes[i]; i++) {
		p.linesize[i] = lines[i];
		p.pools[i] = av_buffer_pool_init(sizes[i] + 16 + 64 - 1, mapped_block);
		if (!p.pools[i])
			return false;
	}
	p.w = f->width, p.h = f->height, p.format = f->format;
	return true;
}

int pooled_buffer(AVCodecContext *c, AVFrame *f, picture_pools &p)
{
	const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
	if (!c->codec || !(c->codec->capabilities & AV_CODEC_CAP_DR1) || c->codec_type != AVMEDIA_TYPE_VIDEO || !d ||
	    (d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)) || f->width <= 0 ||
	    f->height <= 0)
		return AVERROR(ENOSYS);
	std::lock_guard<std::mutex> hold(p.lock);
	if ((f->width != p.w || f->height != p.h || f->format != p.format) && !lay_out(c, f, p))
		return AVERROR(ENOSYS);
	for (int i = 0; i < 4 && p.pools[i]; i++) {
		f->buf[i] = av_buffer_pool_get(p.pools[i]);
		if (!f->buf[i]) {
			for (int j = 0; j < i; j++)
				av_buffer_unref(&f->buf[j]);
			return AVERROR(ENOMEM);
		}
		f->data[i] = f->buf[i]->data;
		f->linesize[i] = p.linesize[i];
	}
	f->extended_data = f->data;
	return 0;
}
