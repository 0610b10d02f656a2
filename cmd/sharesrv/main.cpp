// sharesrv: the share service. No command-line arguments: the configuration
// comes from the configuration centre (sarnic_* environment variables or
// "sarnic.json"); see internal/share/app/app.h for start-up and exit statuses.

#include "internal/share/app/app.h"

int main() {
  sharesrv::share::Main({SHARESRV_VERSION, SHARESRV_BUILD_TIME});
}
