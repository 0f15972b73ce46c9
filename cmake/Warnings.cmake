set(VEXO_WARNINGS -Wall -Wextra -Werror -Wformat=2 -Wno-format-nonliteral)
