// Quillpost3: the desktop program. Everything it does starts in its window.
#include "window/window.h"

int main(int argc, char** argv) { return window::Run(argc, argv); }
