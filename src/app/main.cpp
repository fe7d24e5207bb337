#include "app/host_main.hpp"

int main(int argc, char** argv) { return tarno::app::run_process(argc, argv); }
