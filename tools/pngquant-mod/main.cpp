// pngquant-mod: the PNG quantiser of the tool folder (cli.h).
#include "pngquant-mod/cli.h"

int main(int argc, char** argv) { return zem::pngquant::Run(argc, argv); }
