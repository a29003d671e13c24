#include "apps/api/cmd/vantrel-api/app.h"

int main(int argc, char** argv) { return vantrel::api::RunApp(argc, argv, {}); }
