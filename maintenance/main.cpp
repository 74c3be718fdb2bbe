/*
 * Starts morvane-maint by passing argc and argv to maintenance::Main and returning its exit
 * status.
 */
#include "maintenance/maintenance.hpp"

int main(int argc, char** argv) { return maintenance::Main(argc, argv); }
