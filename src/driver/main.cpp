/*
 * Program entry point: returns the exit status of csm_korva with the arguments.
 */
#include "driver/driver.h"

int main(int argc, char** argv) { return korva::csm_korva(argc, argv); }
