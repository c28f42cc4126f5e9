// exiv2 0.27's headers name std::auto_ptr, which C++17 deprecated; the
// warnings are about the library, not about this code.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop
