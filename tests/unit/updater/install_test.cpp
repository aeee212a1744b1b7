#include <gtest/gtest.h>
int install_placeholder;
