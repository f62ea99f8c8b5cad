/*
 * The target palette: the 128 colours a frame may hold.  Each entry pairs the colour
 * that paints the classified preview with the byte the frame file carries for it.
 * Filled once at start-up, read-only afterwards.
 *
 * Index = hue class * 8 + level.  Hue class 0 is grey, 1..15 are bands of the hue
 * circle; levels 0..5 run dark to light, 6 and 7 are the two saturated variants.
 * Channels are 0..255.
 */
#include "converter.h"

prop_color prop_colors[palette_size];

/* preview colours, one row per hue class, eight levels per row */
static const unsigned char preview[16][8][3] = {
	/* level 0       1              2              3                4                5                6              7 */
	{ {0,0,0},    {50,50,50},  {90,90,90},   {144,144,144}, {185,185,185}, {240,240,240}, {240,240,240}, {240,240,240} },
	{ {23,0,55},  {43,0,76},   {80,6,116},   {134,60,170},  {177,98,210},  {232,153,255}, {218,0,255},   {205,0,162} },
	{ {30,0,20},  {57,0,49},   {94,5,87},    {150,62,142},  {193,100,175}, {242,160,222}, {255,0,255},   {230,0,30} },
	{ {41,0,0},   {60,0,0},    {100,13,47},  {155,67,104},  {196,105,109}, {255,164,194}, {155,11,112},  {217,0,0} },
	{ {36,0,0},   {54,0,0},    {96,22,2},    {151,76,62},   {194,118,96},  {247,171,150}, {255,38,2},    {180,30,0} },
	{ {25,0,0},   {46,0,0},    {81,33,0},    {140,90,25},   {180,130,60},  {230,180,100}, {230,80,0},    {100,60,0} },
	{ {6,0,0},    {28,13,0},   {65,50,0},    {120,100,0},   {155,145,35},  {210,200,90},  {180,125,0},   {30,100,0} },
	{ {0,2,0},    {0,20,0},    {45,65,0},    {100,120,0},   {140,160,30},  {190,210,85},  {115,160,0},   {0,110,0} },
	{ {0,15,0},   {0,30,0},    {20,70,0},    {80,130,5},    {110,170,40},  {170,220,95},  {30,170,0},    {0,140,0} },
	{ {0,20,0},   {0,40,0},    {60,130,20},  {95,175,60},   {150,230,120}, {145,225,113}, {0,205,0},     {0,150,0} },
	{ {0,20,0},   {0,34,0},    {0,78,0},     {45,133,55},   {80,170,95},   {135,227,146}, {0,195,0},     {0,131,64} },
	{ {0,15,0},   {0,32,2},    {0,70,45},    {40,130,90},   {80,170,130},  {130,225,200}, {0,195,90},    {0,100,170} },
	{ {0,3,20},   {0,20,45},   {0,60,80},    {45,120,135},  {80,160,180},  {135,210,230}, {0,160,220},   {0,75,255} },
	{ {0,0,50},   {0,10,80},   {0,50,115},   {60,100,170},  {100,145,210}, {150,200,255}, {0,125,255},   {0,20,255} },
	{ {0,0,80},   {0,0,105},   {20,40,140},  {80,90,190},   {120,130,240}, {170,190,255}, {20,80,255},   {50,0,255} },
	{ {0,0,85},   {10,0,110},  {40,20,140},  {45,30,150},   {100,80,200},  {190,170,255}, {100,50,255},  {120,0,255} },
};
static_assert(sizeof preview / sizeof preview[0][0] == palette_size, "one entry per palette index");

/*
 * The codes follow a rule: grey levels 0..5 are 2..7 and the two saturated greys
 * repeat 7; hue h's levels 0..5 are 16h+9+l, its saturated levels 16h+136 and
 * 16h+159, both wrapping past 255.
 */
static int code_of(int hue, int level)
{
	if (hue == 0)
		return 2 + (level < 5 ? level : 5);
	if (level < 6)
		return 16 * hue + 9 + level;
	return (16 * hue + (level == 6 ? 136 : 159)) % 256;
}

void setup_prop_colors()
{
	for (int i = 0; i < palette_size; i++) {
		const unsigned char *c = preview[i / 8][i % 8];
		prop_colors[i] = prop_color{c[0], c[1], c[2], code_of(i / 8, i % 8)};
	}
}
