/*
 * --auto for a video: the seven classifier settings fitted to each scene.
 *
 * A scene is the frames between two cuts, the cuts found as the flicker figure
 * finds them in the frames the given settings make (is_cut, on the codes the
 * video floor classified).  A cut is known only cut_reach frames after it, and a
 * scene's settings only at its end, so the frames are held back (their sampled
 * sources) until then; then the scene's settings are fitted on them
 * (fit_settings), and each frame is classified again with those, through a cache
 * of its own, and passed on to the outputs in order.  A scene longer than
 * scene_frames is fitted on its first scene_frames, which then go on, and so do
 * the rest of that scene as they come, with the same settings: the memory held
 * stays bounded and the settings still change only at cuts.
 */
#include <allegro.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "converter.h"
#include "fit.h"
#include "look.h"

constexpr int64_t scene_frames = 500; /* held at most, 30 MB of sources */

struct held_frame {
	std::vector<uint32_t> source; /* 0xRRGGBB, as the fitting takes it */
	double time;
	int64_t number;
};

struct fitted_scenes : video_sink {
	video_sink *inner = nullptr;
	std::string *note = nullptr;             /* where the scene's line goes for its first frame's report row */
	std::vector<std::string> *lines = nullptr; /* every scene's line, for the summary */
	classifier_settings given{}, chosen{};
	bool fitted = false;                     /* chosen holds the current scene's settings */
	std::vector<classifier_settings> before; /* the previous scene's, a start for the next */
	int64_t scene_start = 1, seen = 0;
	std::deque<held_frame> held;             /* from the current scene's first frame not passed on */
	std::vector<int> changed = std::vector<int>(2); /* per frame from 2: pixels whose code changed */
	std::vector<unsigned char> last = std::vector<unsigned char>(frame_bytes);
	std::unique_ptr<class_cache> classes = std::make_unique<class_cache>();
	look_state look = start_look();
	std::unique_ptr<video_frame> out = std::make_unique<video_frame>();
	BITMAP *scratch = nullptr;
	std::string failed; /* why the outputs refused a frame */

	std::string begin(int rate_num, int rate_den) override
	{
		given = settings_now();
		scratch = create_bitmap_ex(32, frame_width, frame_height);
		out->preview = create_bitmap_ex(32, frame_width, frame_height);
		if (!scratch || !out->preview)
			return "out of memory";
		return inner->begin(rate_num, rate_den);
	}
	std::string frame(const video_frame &f) override
	{
		seen = f.number;
		if (f.number >= 2) {
			int n = 0;
			for (int i = 0; i < frame_bytes; i++)
				n += f.codes[i] != last[i];
			changed.push_back(n);
		}
		memcpy(last.data(), f.codes, frame_bytes);
		held.push_back({std::vector<uint32_t>(frame_bytes), f.time, f.number});
		pixels_to_rgb(f.source, held.back().source.data(), frame_bytes);
		if (f.number - cut_reach >= 2)
			decide(f.number - cut_reach);
		return failed;
	}
	std::string finish(int64_t frames) override
	{
		std::string why = end();
		return why.empty() ? inner->finish(frames) : why;
	}
	void progress(int64_t done, int64_t expected) override
	{
		inner->progress(done, expected);
	}

	/* The frames still held decided and passed on: "" or why not. */
	std::string end()
	{
		for (int64_t i = seen - cut_reach + 1 > 2 ? seen - cut_reach + 1 : 2; i <= seen; i++)
			decide(i);
		pass_on(seen);
		return failed;
	}
	/* frame i (from 2) a cut or not, with the changes within cut_reach of it */
	void decide(int64_t i)
	{
		int around[2 * cut_reach], n = 0;
		for (int64_t j = i - cut_reach > 2 ? i - cut_reach : 2; j <= i + cut_reach && j <= seen; j++)
			if (j != i)
				around[n++] = changed[j];
		if (is_cut(changed[i], around, n)) {
			pass_on(i - 1);
			scene_start = i, fitted = false;
		} else if (fitted || i - scene_start + 1 >= scene_frames) {
			pass_on(i);
		}
	}
	/* The held frames up to upto, all of the current scene, classified with its
	 * settings (fitted first if not yet) and handed to the outputs. */
	void pass_on(int64_t upto)
	{
		if (held.empty() || held.front().number > upto || !failed.empty())
			return;
		if (!fitted) {
			std::vector<const uint32_t *> frames;
			for (const held_frame &h : held)
				if (h.number <= upto)
					frames.push_back(h.source.data());
			chosen = fit_settings(frames, given, dither_amount, before).chosen;
			before = {chosen};
			empty_classes(*classes, chosen.v);
			fitted = true;
			lines->push_back(""); /* its last frame is known as its frames go on */
			*note = settings_flags(chosen);
		}
		while (!held.empty() && held.front().number <= upto && failed.empty()) {
			held_frame &h = held.front();
			lines->back() = "frames " + std::to_string(scene_start) + " to " + std::to_string(h.number) + ": " +
					settings_flags(chosen);
			rgb_to_pixels(h.source.data(), out->source, frame_bytes);
			out->time = h.time, out->number = h.number;
			for (int y = 0; y < frame_height; y++)
				memcpy(scratch->line[y], out->source + y * frame_width, frame_width * sizeof out->source[0]);
			classify_look(look, scratch, out->preview, out->codes, classes.get());
			out->sampled = scratch;
			failed = inner->frame(*out);
			held.pop_front();
		}
	}
	~fitted_scenes() override
	{
		destroy_bitmap(scratch);
		destroy_bitmap(out->preview);
	}
};

fitted_scenes *start_scenes(video_sink &inner, std::string *note, std::vector<std::string> *lines)
{
	fitted_scenes *s = new fitted_scenes;
	s->inner = &inner, s->note = note, s->lines = lines;
	return s;
}

video_sink &scenes_sink(fitted_scenes *s)
{
	return *s;
}

std::string end_scenes(fitted_scenes *s)
{
	return s->end();
}

void free_scenes(fitted_scenes *s)
{
	delete s;
}
