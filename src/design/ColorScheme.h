#pragma once

namespace nimbra {

// The light or dark look of the window. Where no scheme is imposed, the system's is followed.
enum class ColorScheme { light, dark };

} // namespace nimbra
