// Parameter file: the reader and every typed lookup the driver makes.
#include "app/config_file.h"
#include "app/settings.h"
#include "grid/error.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = varnelo::fuzz::writeInput("input.prm", data, size);
  try {
    const varnelo::ConfigFile config(path, "=", "#", "EndConfigFile");
    (void)varnelo::readSettings(config);
  } catch (const varnelo::Error&) {
  }
  return 0;
}
