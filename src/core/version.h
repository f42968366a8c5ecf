/*
 * Names the product and its package, and gives the version, as compile-time constants.
 */
#pragma once

namespace tarvik {

inline constexpr const char* kProductName = "Tarvik CRM";
inline constexpr const char* kPackageName = "tarvik-desktop";
inline constexpr const char* kVersion = "0.5.0";

}  // namespace tarvik
