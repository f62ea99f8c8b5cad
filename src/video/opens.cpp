/*
 * A --filter graph opens nothing: a filter that reads or writes files, loads
 * code or listens on the network by a name it is given is refused before any
 * graph is made.  The graph is read as libavfilter reads it (its graph parser,
 * then each filter's options with their short forms in order), so the key an
 * option gets here is the one the filter would give it.
 */
#include <cstring>
#include <string>
#include <strings.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "video.h"

/* Filters refused whatever their options: they open what they are for by name
 * (a file, a plugin, a model, a socket), or send commands that may set any
 * filter's file options. */
static const char *const opening_filters[] = {
	"movie",	"amovie",	  "subtitles",	  "ass",	 "sendcmd",	"asendcmd", "zmq",
	"azmq",		"ladspa",	  "lv2",	  "frei0r",	 "frei0r_src",	"sofalizer", "arnndn",
	"dnn_processing", "dnn_classify", "dnn_detect",	  "derain",	 "sr",		"asr",	    "flite",
	"openclsrc",	"program_opencl", "xfade_opencl", "libplacebo", "libvmaf",
};

/* The words by which an option names what it opens, in its name or its help:
 * drawtext's textfile and fontfile, lut3d's file, psnr's stats_file, nnedi's
 * weights file, ... ("weights" and "source" alone name no file: tmix's weights,
 * drawtext's text_source). */
static const char *const opening_words[] = {"file", "path", "model", "url", "address", "library", "plugin",
					    "director"};

static bool opens_by_name(const AVOption *o)
{
	if (o->type != AV_OPT_TYPE_STRING)
		return false;
	for (const char *w : opening_words)
		if (strcasestr(o->name, w) || (o->help && strcasestr(o->help, w)))
			return true;
	return false;
}

/* "" when the filter named, with these options, opens nothing by name */
static std::string refuse_filter(const std::string &instance, const char *args)
{
	std::string name = instance.substr(0, instance.find('@'));
	for (const char *f : opening_filters)
		if (name == f)
			return "--filter: the " + name + " filter opens files or connections by name: refused";
	const AVFilter *f = avfilter_get_by_name(name.c_str());
	if (!f || !f->priv_class || !args)
		return ""; /* unknown: the graph fails on it */
	const AVClass *cls = f->priv_class;
	void *obj = &cls; /* what av_opt_next and av_opt_find read of a filter's private context */
	const AVOption *o = nullptr;
	int offset = -1;
	while (*args) {
		const char *shorthand = nullptr;
		o = av_opt_next(obj, o);
		if (o) {
			if (o->type == AV_OPT_TYPE_CONST || o->offset == offset)
				continue;
			offset = o->offset;
			shorthand = o->name;
		}
		char *key = nullptr, *value = nullptr;
		if (av_opt_get_key_value(&args, "=", ":", shorthand ? AV_OPT_FLAG_IMPLICIT_KEY : 0, &key, &value) < 0)
			return ""; /* the filter refuses it itself */
		if (*args)
			args++;
		std::string named = key ? key : shorthand ? shorthand : "";
		if (key)
			while ((o = av_opt_next(obj, o)))
				; /* no more short forms */
		av_free(key);
		av_free(value);
		const AVOption *set = named.empty() ? nullptr
						    : av_opt_find2(obj, named.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ, nullptr);
		if (set && opens_by_name(set))
			return "--filter: " + name + "'s option " + set->name + " opens a file or connection by name: refused";
	}
	return "";
}

std::string refuse_opening_filters(const std::string &graph)
{
	const char *p = graph.c_str();
	auto skip_labels = [&p] {
		for (p += strspn(p, " \n\t\r"); *p == '['; p += strspn(p, " \n\t\r")) {
			const char *end = strchr(p, ']');
			p = end ? end + 1 : p + strlen(p);
		}
	};
	while (*p) {
		skip_labels();
		char *name = av_get_token(&p, "=,;[");
		char *args = nullptr;
		if (name && *p == '=') {
			p++;
			args = av_get_token(&p, "[],;");
		}
		std::string why = name ? refuse_filter(name, args) : "out of memory";
		av_free(name);
		av_free(args);
		if (!why.empty())
			return why;
		skip_labels();
		if (*p == ',' || *p == ';')
			p++;
		else if (*p)
			return ""; /* the graph fails to parse */
	}
	return "";
}
