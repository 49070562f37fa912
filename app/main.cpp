#include "app/driver.h"

int main(int argc, char** argv) { return varnelo::runDriver(argc, argv); }
