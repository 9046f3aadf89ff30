// Entry point of the program: the steps of start-up live in ui/ui_start, so tests can watch their order.
#include "ui/ui_start.h"

int main(int argc, char** argv)
{
    return vesk_main(argc, argv, nullptr);
}
