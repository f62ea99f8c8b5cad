// Small generators of video files that lie about themselves.
#include "clips.h"

#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>

namespace {

// Reads bits from the highest of each byte down. at() throws once the bytes run out, so a
// truncated parameter set ends in an exception.
struct bits_in {
	const bytes &b;
	size_t at = 0;
	int bit() { int v = b.at(at / 8) >> (7 - at % 8) & 1; at++; return v; }
	unsigned u(int n) { unsigned v = 0; while (n--) v = v << 1 | bit(); return v; }
	// An Exp-Golomb number: z zeros and a one, then z more bits. 00101 gives z = 2, so 3 + 1 = 4.
	unsigned ue() { int z = 0; while (!bit()) z++; return (1u << z) - 1 + u(z); }
};

struct bits_out {
	bytes b;
	size_t at = 0;
	void bit(int v) { if (at % 8 == 0) b.push_back(0); b.back() |= v << (7 - at % 8); at++; }
	void u(unsigned v, int n) { while (n--) bit(v >> n & 1); }
	// The inverse of bits_in::ue(): v + 1 in binary behind one zero fewer than it has digits, so 4
	// becomes 101 and then 00101.
	void ue(unsigned v) { int z = 0; while ((v + 1) >> (z + 1)) z++; u(0, z); u(v + 1, z + 1); }
};

// The sequence parameter set's payload with its size in macroblocks replaced.
bytes resize_sps(const bytes &rbsp, unsigned mbs_w, unsigned mbs_h)
{
	// Every field ahead of the size has to be parsed, only to learn at which bit the size starts,
	// since the fields vary in length.
	bits_in in{rbsp};
	unsigned profile = in.u(8);
	in.u(16), in.ue();
	if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
		if (in.ue() == 3)
			in.u(1);
		in.ue(), in.ue(), in.u(1);
		if (in.u(1))
			throw std::runtime_error("an SPS with scaling lists");
	}
	in.ue();
	unsigned poc = in.ue();
	// Type 1 brings a list of offsets that this parser does not step over.
	if (poc == 1)
		throw std::runtime_error("an SPS of picture order type 1");
	if (poc == 0)
		in.ue();
	in.ue(), in.u(1);
	size_t before = in.at;
	in.ue(), in.ue();
	size_t after = in.at, end = rbsp.size() * 8;
	// Walks back over the zero padding to the last set bit, which is the stop bit.
	while (end > 0 && !(rbsp[(end - 1) / 8] >> (7 - (end - 1) % 8) & 1))
		end--;
	end--; // the stop bit
	bits_out out;
	bits_in copy{rbsp};
	while (copy.at < before)
		out.bit(copy.bit());
	// The new numbers may take more or fewer bits than the old, so all that follows can shift
	// within its bytes and is copied bit by bit.
	out.ue(mbs_w - 1), out.ue(mbs_h - 1);
	for (copy.at = after; copy.at < end;)
		out.bit(copy.bit());
	out.bit(1);
	return out.b;
}

uint32_t be32(const bytes &b, size_t at)
{
	return uint32_t(b.at(at)) << 24 | b.at(at + 1) << 16 | b.at(at + 2) << 8 | b.at(at + 3);
}

void put_be32(bytes &b, uint32_t v)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		b.push_back(v >> shift & 0xff);
}

// A data reference box of one alias entry whose absolute path is path.
bytes alias_dref(const std::string &path)
{
	bytes alias = {'a', 'l', 'i', 's', 0, 0, 0, 0}; // flags 0: not this file
	alias.insert(alias.end(), 10 + 1 + 27 + 12, 0);
	std::string name = "other.mov";
	alias.push_back(name.size());
	alias.insert(alias.end(), name.begin(), name.end());
	// The name sits in a fixed field of 63 bytes: 9 used here, 54 of padding, then 16 bytes more.
	alias.insert(alias.end(), 63 - name.size() + 16, 0);
	alias.insert(alias.end(), {0xff, 0xff, 0xff, 0xff}); // no levels: an absolute path
	alias.insert(alias.end(), 16, 0);
	alias.insert(alias.end(), {0, 2, uint8_t(path.size() >> 8), uint8_t(path.size())});
	alias.insert(alias.end(), path.begin(), path.end());
	// Entries are padded to an even length, while the length written above stays the unpadded one.
	if (path.size() % 2)
		alias.push_back(0);
	alias.insert(alias.end(), {0xff, 0xff, 0, 0});
	bytes body = {0, 0, 0, 0, 0, 0, 0, 1};
	// alias already starts with its type, so only the size field's own 4 bytes are added.
	put_be32(body, alias.size() + 4);
	body.insert(body.end(), alias.begin(), alias.end());
	return body;
}

bytes box_of(const std::string &type, const bytes &body)
{
	bytes out;
	put_be32(out, body.size() + 8);
	out.insert(out.end(), type.begin(), type.end());
	out.insert(out.end(), body.begin(), body.end());
	return out;
}

// The boxes of b[from, to), each with the body body_of(type, its start, its end) gives.
bytes each_box(const bytes &b, size_t from, size_t to,
	       const std::function<bytes(const std::string &, size_t, size_t)> &body_of)
{
	// Each size is written anew by box_of, so a body that grows also enlarges the boxes around it.
	// Sizes 0 (to the end) and 1 (a 64-bit size follows) are refused with the others below 8.
	bytes out;
	for (size_t size; from + 8 <= to; from += size) {
		size = be32(b, from);
		std::string type(b.begin() + from + 4, b.begin() + from + 8);
		if (size < 8 || from + size > to)
			throw std::runtime_error("not a MOV of 32-bit boxes");
		bytes box = box_of(type, body_of(type, from + 8, from + size));
		out.insert(out.end(), box.begin(), box.end());
	}
	return out;
}

// The boxes of b[from, to), every dref box on the way to a track's media replaced.
bytes replace_drefs(const bytes &b, size_t from, size_t to, const bytes &dref)
{
	static const std::set<std::string> path = {"moov", "trak", "mdia", "minf", "dinf"};
	return each_box(b, from, to, [&](const std::string &type, size_t start, size_t end) {
		return path.count(type) ? replace_drefs(b, start, end, dref) : type == "dref" ? dref
										  : bytes(b.begin() + start, b.begin() + end);
	});
}

} // namespace

bytes h264_claiming(const bytes &s, unsigned w, unsigned h)
{
	// Looks for the first NAL unit of type 7, the SPS, by its start code: a header byte of 0x67
	// masked with 0x1f gives 7. Later ones stay as they are.
	for (size_t i = 0; i + 3 < s.size(); i++) {
		if (!(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1f) == 7))
			continue;
		size_t start = i + 4, end = start;
		while (end + 2 < s.size() && !(s[end] == 0 && s[end + 1] == 0 && s[end + 2] <= 1))
			end++;
		bytes rbsp; // without the emulation prevention bytes
		for (size_t j = start; j < end; j++)
			if (!(j >= start + 2 && s[j] == 3 && s[j - 1] == 0 && s[j - 2] == 0))
				rbsp.push_back(s[j]);
		bytes nal;
		// The size is counted in macroblocks of 16, so a height of 1080 becomes 67, which is 1072
		// lines. Both sides must be at least 16.
		for (unsigned char c : resize_sps(rbsp, w / 16, h / 16)) {
			// After two zeros a byte of 3 or less would read as a start code or an escape, so a 3
			// goes in between, undoing the removal above.
			if (nal.size() >= 2 && nal[nal.size() - 1] == 0 && nal[nal.size() - 2] == 0 && c <= 3)
				nal.push_back(3);
			nal.push_back(c);
		}
		bytes out(s.begin(), s.begin() + start);
		out.insert(out.end(), nal.begin(), nal.end());
		out.insert(out.end(), s.begin() + end, s.end());
		return out;
	}
	throw std::runtime_error("no SPS in the stream");
}

bytes mp4_claiming(const bytes &mp4, unsigned w, unsigned h)
{
	// Only the container's size fields change, in place, so no box moves and the coded stream
	// keeps its own size. Each side has 16 bits: 8192 is stored as 0x20, 0x00.
	bytes out = mp4;
	for (size_t i = 4; i + 32 < out.size(); i++)
		if (std::string(out.begin() + i, out.begin() + i + 4) == "avc1" &&
		    bytes(out.begin() + i + 4, out.begin() + i + 12) == bytes{0, 0, 0, 0, 0, 0, 0, 1}) { // not a brand
			// after the size and type: 6 reserved, the reference index, 16 more, then width, height
			out[i + 28] = w >> 8, out[i + 29] = w & 0xff, out[i + 30] = h >> 8, out[i + 31] = h & 0xff;
			return out;
		}
	throw std::runtime_error("no avc1 sample entry");
}

bytes mov_referring_to(const bytes &mov, const std::string &path)
{
	return replace_drefs(mov, 0, mov.size(), alias_dref(path));
}

namespace {

// The boxes of b[from, to), with box appended to the body of every trak.
bytes append_to_traks(const bytes &b, size_t from, size_t to, const bytes &box)
{
	return each_box(b, from, to, [&](const std::string &type, size_t start, size_t end) {
		// Only moov is descended into; each trak keeps its content and gets the box after it.
		bytes body = type == "moov" ? append_to_traks(b, start, end, box) : bytes(b.begin() + start, b.begin() + end);
		if (type == "trak")
			body.insert(body.end(), box.begin(), box.end());
		return body;
	});
}

} // namespace

bytes mov_referring_under(const bytes &mov, const std::string &path, const std::string &parent)
{
	// The track's own dref stays, and the alias comes as a further one inside a box of type
	// parent.
	return append_to_traks(mov, 0, mov.size(), box_of(parent, box_of("dref", alias_dref(path))));
}

bytes ts_with_pts_leap(const bytes &ts, int nth, int seconds)
{
	bytes out = ts;
	int seen = 0;
	for (size_t at = 0; at + 188 <= out.size(); at += 188) {
		unsigned char *p = &out[at];
		if (p[0] != 0x47 || !(p[1] & 0x40))
			continue;
		// The payload follows the 4-byte header and, where flagged, an adaptation field whose
		// length byte does not count itself.
		size_t i = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
		// Only packets that start a picture's PES header with both PTS and DTS reach the count, so
		// nth = 1 is the first of those. The 14 bytes are 9 of header and 5 of PTS, which must lie
		// within this packet.
		if (i + 14 > 188 || p[i] || p[i + 1] || p[i + 2] != 1 || p[i + 3] != 0xe0 || (p[i + 7] >> 6) != 3 ||
		    ++seen < nth)
			continue;
		unsigned char *t = p + i + 9;
		uint64_t pts = uint64_t(t[0] >> 1 & 7) << 30 | uint64_t(t[1]) << 22 | uint64_t(t[2] >> 1) << 15 |
			       uint64_t(t[3]) << 7 | t[4] >> 1;
		// The clock runs at 90 kHz and wraps at 33 bits: 10 seconds add 900000. The DTS and the
		// other packets keep their times, so this one picture alone leaps.
		pts = (pts + uint64_t(seconds) * 90000) & ((1ULL << 33) - 1);
		// The 33 bits are split 3, 15 and 15, each group closed by a marker bit of 1; the leading
		// 0011 says that a DTS follows.
		t[0] = 0x31 | (pts >> 30 & 7) << 1, t[1] = pts >> 22 & 0xff, t[2] = (pts >> 15 & 0x7f) << 1 | 1;
		t[3] = pts >> 7 & 0xff, t[4] = (pts & 0x7f) << 1 | 1;
		return out;
	}
	throw std::runtime_error("no PES header with both times");
}
