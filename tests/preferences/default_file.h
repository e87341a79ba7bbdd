// The default record as the file holds it, byte for byte (no final line break).
#pragma once

namespace preferences_test {

inline constexpr const char* DEFAULT_FILE = R"({
  "version": 1,
  "app": {
    "theme": "auto",
    "zoom": 1.0,
    "updateChannel": "stable",
    "notifications": {
      "enabled": true,
      "soundEnabled": true,
      "sound": "blip"
    }
  },
  "chat": {
    "defaultAgent": "claude",
    "smartCheckpoints": false,
    "syntaxHighlight": true,
    "docsMcp": false,
    "skillSources": "both"
  },
  "agents": {},
  "seen": {
    "onboardingAgents": false
  }
})";


}  // namespace preferences_test
