# What the product calls itself: the service's name, the names in its version resource and in the
# installer package, and the version (the project's). The build writes them to product.env in the
# build directory, one NAME=value a line, for scripts/package.
set(TAVRUNE_SERVICE_NAME "TavruneHelperService")
set(TAVRUNE_SERVICE_DISPLAY_NAME "Tavrune Helper Service")
set(TAVRUNE_SERVICE_DESCRIPTION
    "Runs the Tavrune proxy engine for the Tavrune desktop client and sets the system proxy on its behalf.")
set(TAVRUNE_PRODUCT_NAME "Tavrune Helper")
set(TAVRUNE_COMPANY_NAME "Tavrune")
set(TAVRUNE_FILE_DESCRIPTION "Tavrune helper service")

if(TAVRUNE_ADMIT_TEST_CORE)
  set(TAVRUNE_ADMITS "test-core")
else()
  set(TAVRUNE_ADMITS "product")
endif()
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/product.env" CONTENT [[
VERSION=@PROJECT_VERSION@
SERVICE_NAME=@TAVRUNE_SERVICE_NAME@
SERVICE_DISPLAY_NAME=@TAVRUNE_SERVICE_DISPLAY_NAME@
SERVICE_DESCRIPTION=@TAVRUNE_SERVICE_DESCRIPTION@
PRODUCT_NAME=@TAVRUNE_PRODUCT_NAME@
COMPANY_NAME=@TAVRUNE_COMPANY_NAME@
DATA_DIR_NAME=@TAVRUNE_DATA_DIR_NAME@
ADMITS=@TAVRUNE_ADMITS@
]] @ONLY)
