#include "app/host_main.hpp"
#include "base/heap.hpp"

int main(int argc, char** argv) {
    tarno::base::limit_heap_arenas();
    return tarno::app::run_process(argc, argv);
}
