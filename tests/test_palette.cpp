// The palette against the published table, cell for cell, and the code rule.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "converter.h"

// The table as users' documentation prints it: one row per hue class, "r,g,b → code".
static const char *const table_rows = R"(
| 0 | 0,0,0 → 2 | 50,50,50 → 3 | 90,90,90 → 4 | 144,144,144 → 5 | 185,185,185 → 6 | 240,240,240 → 7 | 240,240,240 → 7 | 240,240,240 → 7 |
| 1 | 23,0,55 → 25 | 43,0,76 → 26 | 80,6,116 → 27 | 134,60,170 → 28 | 177,98,210 → 29 | 232,153,255 → 30 | 218,0,255 → 152 | 205,0,162 → 175 |
| 2 | 30,0,20 → 41 | 57,0,49 → 42 | 94,5,87 → 43 | 150,62,142 → 44 | 193,100,175 → 45 | 242,160,222 → 46 | 255,0,255 → 168 | 230,0,30 → 191 |
| 3 | 41,0,0 → 57 | 60,0,0 → 58 | 100,13,47 → 59 | 155,67,104 → 60 | 196,105,109 → 61 | 255,164,194 → 62 | 155,11,112 → 184 | 217,0,0 → 207 |
| 4 | 36,0,0 → 73 | 54,0,0 → 74 | 96,22,2 → 75 | 151,76,62 → 76 | 194,118,96 → 77 | 247,171,150 → 78 | 255,38,2 → 200 | 180,30,0 → 223 |
| 5 | 25,0,0 → 89 | 46,0,0 → 90 | 81,33,0 → 91 | 140,90,25 → 92 | 180,130,60 → 93 | 230,180,100 → 94 | 230,80,0 → 216 | 100,60,0 → 239 |
| 6 | 6,0,0 → 105 | 28,13,0 → 106 | 65,50,0 → 107 | 120,100,0 → 108 | 155,145,35 → 109 | 210,200,90 → 110 | 180,125,0 → 232 | 30,100,0 → 255 |
| 7 | 0,2,0 → 121 | 0,20,0 → 122 | 45,65,0 → 123 | 100,120,0 → 124 | 140,160,30 → 125 | 190,210,85 → 126 | 115,160,0 → 248 | 0,110,0 → 15 |
| 8 | 0,15,0 → 137 | 0,30,0 → 138 | 20,70,0 → 139 | 80,130,5 → 140 | 110,170,40 → 141 | 170,220,95 → 142 | 30,170,0 → 8 | 0,140,0 → 31 |
| 9 | 0,20,0 → 153 | 0,40,0 → 154 | 60,130,20 → 155 | 95,175,60 → 156 | 150,230,120 → 157 | 145,225,113 → 158 | 0,205,0 → 24 | 0,150,0 → 47 |
| 10 | 0,20,0 → 169 | 0,34,0 → 170 | 0,78,0 → 171 | 45,133,55 → 172 | 80,170,95 → 173 | 135,227,146 → 174 | 0,195,0 → 40 | 0,131,64 → 63 |
| 11 | 0,15,0 → 185 | 0,32,2 → 186 | 0,70,45 → 187 | 40,130,90 → 188 | 80,170,130 → 189 | 130,225,200 → 190 | 0,195,90 → 56 | 0,100,170 → 79 |
| 12 | 0,3,20 → 201 | 0,20,45 → 202 | 0,60,80 → 203 | 45,120,135 → 204 | 80,160,180 → 205 | 135,210,230 → 206 | 0,160,220 → 72 | 0,75,255 → 95 |
| 13 | 0,0,50 → 217 | 0,10,80 → 218 | 0,50,115 → 219 | 60,100,170 → 220 | 100,145,210 → 221 | 150,200,255 → 222 | 0,125,255 → 88 | 0,20,255 → 111 |
| 14 | 0,0,80 → 233 | 0,0,105 → 234 | 20,40,140 → 235 | 80,90,190 → 236 | 120,130,240 → 237 | 170,190,255 → 238 | 20,80,255 → 104 | 50,0,255 → 127 |
| 15 | 0,0,85 → 249 | 10,0,110 → 250 | 40,20,140 → 251 | 45,30,150 → 252 | 100,80,200 → 253 | 190,170,255 → 254 | 100,50,255 → 120 | 120,0,255 → 143 |
)";

// Reads table_rows as text and compares it with the array that setup_prop_colors fills, so the
// array must be set up first. Each row gives one hue and its eight levels, and the row's own
// number is checked against the running count, which catches a missing or swapped row.
TEST(Palette, MatchesTheTableCellForCell)
{
	setup_prop_colors();
	std::istringstream rows(table_rows);
	std::string line;
	int hue = 0;
	while (std::getline(rows, line)) {
		// The raw string starts with a line break, so the first line read is empty.
		if (line.empty())
			continue;
		std::istringstream cells(line);
		std::string cell;
		// A row begins with a bar, so the first piece is empty and the second is the hue number.
		std::getline(cells, cell, '|'); // before the first bar
		std::getline(cells, cell, '|');
		ASSERT_EQ(std::stoi(cell), hue);
		for (int level = 0; level < 8; level++) {
			ASSERT_TRUE(std::getline(cells, cell, '|'));
			int r, g, b, code;
			// All four numbers must convert; the arrow is matched byte for byte, so the table and
			// this format need the same encoding.
			ASSERT_EQ(sscanf(cell.c_str(), " %d,%d,%d → %d", &r, &g, &b, &code), 4) << cell;
			// Entries lie hue by hue, eight levels each: hue 7, level 5 is entry 61, which is
			// 190,210,85 with code 126.
			const prop_color &p = prop_colors[hue * 8 + level];
			EXPECT_EQ(p.r, r) << "hue " << hue << " level " << level;
			EXPECT_EQ(p.g, g) << "hue " << hue << " level " << level;
			EXPECT_EQ(p.b, b) << "hue " << hue << " level " << level;
			EXPECT_EQ(p.code, code) << "hue " << hue << " level " << level;
		}
		hue++;
	}
	// Without this a table that ended early would pass.
	EXPECT_EQ(hue, 16);
}

TEST(Palette, CodesFollowTheRule)
{
	setup_prop_colors();
	for (int i = 0; i < palette_size; i++) {
		int h = i / 8, l = i % 8;
		// Hue 0 counts up from 2 and stays at 7 for its last three levels. Other hues take 16h + 9
		// + l, so hue 1 starts at 25. The last two levels run on past 255 and wrap: hue 8, level 6
		// is 264, which gives 8, and hue 7, level 7 is 271, which gives 15.
		int want = h == 0 ? (l < 6 ? 2 + l : 7)
			   : l < 6 ? 16 * h + 9 + l
			   : l == 6 ? (16 * h + 136) % 256 : (16 * h + 159) % 256;
		EXPECT_EQ(prop_colors[i].code, want) << "index " << i;
	}
}

TEST(Palette, SingledOutEntries)
{
	setup_prop_colors();
	// Picks the places where a slip is likely: the shared white, the highest code 255 at entry 55,
	// the wrapped 15 at entry 63, and entry 77, which is slightly darker than the level before it.
	struct { int index, r, g, b, code; } cases[] = {
		{0, 0, 0, 0, 2},         {5, 240, 240, 240, 7},  {6, 240, 240, 240, 7},
		{7, 240, 240, 240, 7},   {56, 0, 2, 0, 121},     {61, 190, 210, 85, 126},
		{55, 30, 100, 0, 255},   {63, 0, 110, 0, 15},    {77, 145, 225, 113, 158},
	};
	for (auto c : cases) {
		const prop_color &p = prop_colors[c.index];
		EXPECT_EQ(p.r, c.r) << c.index;
		EXPECT_EQ(p.g, c.g) << c.index;
		EXPECT_EQ(p.b, c.b) << c.index;
		EXPECT_EQ(p.code, c.code) << c.index;
	}
	std::set<int> codes;
	for (const prop_color &p : prop_colors)
		codes.insert(p.code);
	// The table has 128 entries, and the three whites share code 7, so two codes fall away in the
	// set.
	EXPECT_EQ(codes.size(), 126u);
}
