/*
 * Keeps one settings object, built on first use with its defaults.
 */
#include "desktop/app/core/settings.h"

namespace tarvo::app {

AppSettings& MutableSettings() {
  static AppSettings settings;
  return settings;
}

const AppSettings& Settings() { return MutableSettings(); }

}  // namespace tarvo::app
