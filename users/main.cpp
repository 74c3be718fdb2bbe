#include "users/users.hpp"

int main(int argc, char** argv) { return users::Main(argc, argv); }
