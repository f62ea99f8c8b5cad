#!/usr/bin/env bash
# How close --auto comes to the source: the colour error (the batch's own line:
# CIEDE2000 between each sampled source pixel and the preview colour of its
# code) with the window's defaults and with --auto, against the nearest-colour
# bound (bench_quality: each pixel of every 5th frame shown as the nearest of the
# 128 colours), and the flicker of both, on natural clips made here from the
# photographs of Debian's mate-backgrounds package (GPL-2+), fetched with
# apt-get download: three photographs a clip, each a 4 s scene of a slow zoom,
# hard cuts between them, 1920 x 1080 at 25 fps, H.264 (one encoder thread).
# Prints the per-clip table, the pooled figures, the times (one core:
# taskset -c on the first core this script may use), then the goals; exits 1 if
# one is missed.
#   bench/quality.sh [BUILD_DIR]
. "$(dirname "$0")/setup.sh"
tool=$(bench_program bench_quality)

(cd "$work" && apt-get download mate-backgrounds >/dev/null 2>&1) || { echo "cannot fetch mate-backgrounds"; exit 1; }
dpkg-deb -x "$work"/mate-backgrounds_*.deb "$work/deb"
photos=$work/deb/usr/share/backgrounds/mate/nature

declare -A clips=(
	[meadow]="Garden GreenMeadow FreshFlower"
	[storm]="Storm Dune Wood"
	[macro]="LadyBird YellowFlower RainDrops"
	[water]="Aqua TwoWings Blinds"
)
names=(meadow storm macro water)
for name in "${names[@]}"; do
	inputs=() graph="" k=0
	for photo in ${clips[$name]}; do
		inputs+=(-loop 1 -framerate 25 -t 4 -i "$photos/$photo.jpg")
		graph+="[$k:v]scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,"
		graph+="zoompan=z='1+0.002*on':x='iw/2-iw/zoom/2':y='ih/2-ih/zoom/2':d=1:s=1920x1080:fps=25,"
		graph+="noise=alls=4:allf=t,setsar=1[s$k];"
		k=$((k + 1))
	done
	graph+="[s0][s1][s2]concat=n=3,format=yuv420p"
	ffmpeg -nostdin -loglevel error "${inputs[@]}" -filter_complex "$graph" -frames:v 300 -c:v libx264 \
		-threads 1 -preset veryfast -crf 20 "$work/$name.mp4"
done

core=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
# error, flicker%, cuts, seconds of one run on one core: flags..., clip
run() {
	local start end line
	start=$(date +%s.%N)
	line=$(taskset -c "$core" "$batch" "$@" --stream --quiet -o "$work/out" 2>&1 | grep 'flicker' | head -1)
	end=$(date +%s.%N)
	echo "$line" | sed -n 's/.*flicker \([0-9.]*\)% .*, \([0-9]*\) cuts\{0,1\}, .*colour error \([0-9.]*\) .*/\3 \1 \2/p' |
		tr '\n' ' '
	awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", e - s }'
}

printf '%-7s %8s %8s %8s %7s %10s %10s %5s %7s %7s %7s\n' clip defaults auto bound closed flicker flicker-auto cuts \
	plain-s auto-s fit-s
pool_d=0 pool_a=0 pool_b=0 flick_d=0 flick_a=0 worst_fit=0 worst_ratio=0 n=0
for name in "${names[@]}"; do
	read -r d fd cuts tp < <(run "$work/$name.mp4")
	read -r a fa _ ta < <(run --auto "$work/$name.mp4")
	read -r _ _ b _ _ _ fit < <(taskset -c "$core" "$tool" 5 "$work/$name.mp4")
	closed=$(awk -v d="$d" -v a="$a" -v b="$b" 'BEGIN { printf "%.0f%%", 100 * (d - a) / (d - b) }')
	printf '%-7s %8s %8s %8s %7s %9s%% %9s%% %5s %7s %7s %7s\n' "$name" "$d" "$a" "$b" "$closed" "$fd" "$fa" "$cuts" \
		"$tp" "$ta" "$fit"
	read -r pool_d pool_a pool_b flick_d flick_a worst_fit worst_ratio < <(awk -v pd="$pool_d" -v pa="$pool_a" \
		-v pb="$pool_b" -v xd="$flick_d" -v xa="$flick_a" -v wf="$worst_fit" -v wr="$worst_ratio" -v d="$d" \
		-v a="$a" -v b="$b" -v fd="$fd" -v fa="$fa" -v fit="$fit" -v tp="$tp" -v ta="$ta" 'BEGIN {
		r = ta / tp; printf "%f %f %f %f %f %f %f\n", pd + d, pa + a, pb + b, xd + fd, xa + fa,
		(fit > wf ? fit : wf), (r > wr ? r : wr) }')
	n=$((n + 1))
done
# every clip has as many pixels, so the pooled figures are the means of the clips'
awk -v d="$pool_d" -v a="$pool_a" -v b="$pool_b" -v fd="$flick_d" -v fa="$flick_a" -v n="$n" -v wf="$worst_fit" \
	-v wr="$worst_ratio" 'BEGIN {
	closed = (d - a) / (d - b); flick = fd > 0 ? fa / fd : 1
	printf "pooled: defaults %.2f, auto %.2f, bound %.2f: %.0f%% of the gap closed; flicker %.2f%% -> %.2f%% (%.3fx)\n",
		d / n, a / n, b / n, 100 * closed, fd / n, fa / n, flick
	printf "one core: fitting a scene at most %.3f s; --auto at most %.2fx a plain run\n", wf, wr
	miss = 0
	if (closed < 0.75) { print "goal missed: at least 75% of the gap closed"; miss = 1 }
	if (flick > 1.1) { print "goal missed: flicker at most 1.1x that of the defaults"; miss = 1 }
	if (wf > 1) { print "goal missed: fitting at most 1 s a scene"; miss = 1 }
	if (wr > 1.5) { print "goal missed: --auto at most 1.5x a plain run"; miss = 1 }
	if (!miss) print "goals met: >= 75% of the gap, flicker <= 1.1x, fitting <= 1 s a scene, --auto <= 1.5x"
	exit miss }'
