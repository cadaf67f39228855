# Writes the .ui file IN as a C++ string constant kPlayerUi into OUT.
file(READ ${IN} content)
file(WRITE ${OUT} "// Generated from qeb_player.ui.\n#include \"app/plugin/plugin_resources.h\"\nconst char kPlayerUi[] = R\"QEBUI(${content})QEBUI\";\n")
