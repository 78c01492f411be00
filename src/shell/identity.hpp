#pragma once
// The application's fixed identity and window, compiled in.
#include <string_view>

namespace marlevon::shell {

inline constexpr std::string_view kProductName = "Marlevon";
inline constexpr std::string_view kVersion = "0.8.5";
inline constexpr std::string_view kIdentifier = "dev.marlevon.desktop";

// The one window.
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 660;
inline constexpr int kWindowMinHeight = 650;

// The pages of the app: the asset scheme with the host `localhost`.
inline constexpr std::string_view kScheme = "marlevon";
inline constexpr std::string_view kOrigin = "marlevon://localhost";
inline constexpr std::string_view kStartPage = "marlevon://localhost/";

}  // namespace marlevon::shell
