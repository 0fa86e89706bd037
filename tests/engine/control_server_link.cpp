// The engine tests drive the same local control server as the client tests;
// its test-side handle is compiled into this program from there rather than
// copied.
#include "client/control_server.cpp"
