// ravo-driver: the Ravo gateway driver process.
//
// Loads its settings (command line, environment, ./etc/config.*), writes its version to the
// standard error output, builds the host and runs the gateway driver in it until a stop signal,
// a second start request, the driver's stop or a lost gateway connection ends the process.
#include <cstdio>
#include <memory>

#include "driver/app.h"
#include "driver/config.h"
#include "service/ravo_driver.h"

#ifndef RAVO_VERSION
#define RAVO_VERSION "v4.0.3"
#endif

int main(int argc, char** argv) {
  driver::LoadSettingsOrExit(argc, argv);
  std::fputs(RAVO_VERSION "\n", stderr);
  std::fflush(stderr);
  std::shared_ptr<driver::App> app = driver::NewApp();
  app->Start(std::make_shared<service::RavoDriver>());
}
