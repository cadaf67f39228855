// Resources built into the plug-in library.
#pragma once

// The player view's GtkBuilder description (qeb_player.ui).
extern const char kPlayerUi[];
