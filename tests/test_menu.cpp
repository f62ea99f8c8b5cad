// The menu's keys: selection, each option's range, and the keys that do nothing.
#include <allegro.h>
#include <gtest/gtest.h>

#include "converter.h"
#include "menu.h"
#include "support.h"

namespace {

// Sends single key codes to apply_key and checks the global options it leaves behind. The options
// and the selection outlive a test, so the fixture restores the defaults through default_settings
// before each one. option_value turns an item number into the variable behind it, which lets one
// table cover all ten options. Leaving the run is seen as a thrown died, caught in the last test.
struct Menu : ::testing::Test {
	void SetUp() override
	{
		default_settings();
	}
};

int *option_value(int item)
{
	// Items count from 1 to 10 in this order; another number would index outside the array.
	int *values[] = {&color_mode, &huerotation, &bright, &sat, &fadecutoff,
			 &brightcutoff, &satcutoff, &img_r, &img_g, &img_b};
	return values[item - 1];
}

TEST_F(Menu, KeysChangeTheSelectedOption)
{
	// Hue wraps (360 goes to 0, 0 back to 360), the colour mode toggles and the rest stop at their
	// limits. With KEY_A, 400 becomes 0 and 300 becomes 255.
	struct { int item, key, before, after; } cases[] = {
		{1, KEY_RIGHT, 0, 1},     {1, KEY_RIGHT, 1, 0},     {1, KEY_LEFT, 0, 1},
		{1, KEY_LEFT, 1, 0},      {2, KEY_RIGHT, 15, 16},   {2, KEY_RIGHT, 360, 0},
		{2, KEY_LEFT, 0, 360},    {2, KEY_RIGHT, 359, 360}, {3, KEY_RIGHT, 255, 255},
		{3, KEY_LEFT, -255, -255}, {3, KEY_LEFT, 0, -1},    {4, KEY_RIGHT, 255, 255},
		{4, KEY_LEFT, -255, -255}, {5, KEY_LEFT, 0, 0},     {5, KEY_RIGHT, 255, 255},
		{6, KEY_LEFT, 0, 0},      {6, KEY_RIGHT, 255, 255}, {6, KEY_LEFT, 190, 189},
		{7, KEY_LEFT, 0, 0},      {7, KEY_RIGHT, 255, 255}, {8, KEY_RIGHT, 255, 255},
		{8, KEY_LEFT, -255, -255}, {9, KEY_LEFT, -255, -255}, {9, KEY_RIGHT, 3, 4},
		{10, KEY_RIGHT, 255, 255}, {10, KEY_LEFT, -255, -255},
		// keys that change nothing; the range rule still runs
		{2, KEY_A, 15, 15},       {3, KEY_ENTER, 7, 7},     {8, KEY_SPACE, 9, 9},
		{2, KEY_6_PAD, 15, 15},   {2, KEY_4_PAD, 15, 15},   {4, KEY_LSHIFT, -5, -5},
		{2, KEY_A, 400, 0},       {5, KEY_A, 300, 255},
	};
	for (auto c : cases) {
		SetUp();
		menu_item = c.item;
		*option_value(c.item) = c.before;
		apply_key(c.key);
		EXPECT_EQ(*option_value(c.item), c.after) << "item " << c.item << " key " << c.key << " from " << c.before;
		EXPECT_EQ(menu_item, c.item);
		// In the order of option_value, so a key that also moved a neighbour shows up.
		const int defaults[] = {0, 15, 0, -5, 30, 190, 180, 0, 0, 0};
		for (int other = 1; other <= 10; other++) {
			if (other != c.item) {
				EXPECT_EQ(*option_value(other), defaults[other - 1]) << "option " << other;
			}
		}
	}
}

TEST_F(Menu, UpAndDownSelect)
{
	struct { int item, key, after; } cases[] = {
		{1, KEY_DOWN, 2}, {7, KEY_DOWN, 8}, {10, KEY_DOWN, 1},
		{1, KEY_UP, 10},  {8, KEY_UP, 7},   {2, KEY_UP, 1},
	};
	for (auto c : cases) {
		menu_item = c.item;
		apply_key(c.key);
		EXPECT_EQ(menu_item, c.after) << c.item;
		EXPECT_EQ(huerotation, 15);
	}
}

TEST_F(Menu, SpaceEndsTheMenuAndEscTheRun)
{
	apply_key(KEY_SPACE);
	EXPECT_EQ(done_with_menu, 1);
	EXPECT_EQ(color_mode, 0);
	try {
		apply_key(KEY_ESC);
		FAIL() << "ESC returned";
	} catch (died &d) {
		EXPECT_EQ(d.code, err_unknown);
	}
}

} // namespace
