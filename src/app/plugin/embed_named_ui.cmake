# Writes the .ui file IN as the C++ string constant NAME (declared in
# HEADER) into OUT.
file(READ ${IN} content)
file(WRITE ${OUT} "// Generated from ${IN}.\n#include \"${HEADER}\"\nconst char ${NAME}[] = R\"QEBUI(${content})QEBUI\";\n")
