/*
 * Process entry point; all start-up work happens in main_entry.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return marlo::app::main_entry(argc, argv); }
