// The compiled half of the fmt library, built once for the whole program. Debian ships fmt's
// headers but no static library, and in header-only mode every translation unit that formats
// compiles the whole formatting engine again: seconds and megabytes of object code each.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

// The templates the headers declare and leave to the library, for the character type we use.
template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;

}  // namespace detail
FMT_END_NAMESPACE
