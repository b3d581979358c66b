#pragma once

// Each window's objectName says which one it is; tests and the application delegate find
// the windows by them.
inline constexpr const char ApplicationWindowObjectName[] = "ApplicationWindow";
inline constexpr const char SplashWindowObjectName[] = "SplashWindow";
inline constexpr const char VoiceCallOverlayWindowObjectName[] = "VoiceCallOverlayWindow";
// A launch waiting for the previous program to finish closing.
inline constexpr const char LaunchWaitWindowObjectName[] = "LaunchWaitWindow";
