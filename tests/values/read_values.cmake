# Reads and checks one values file the way the build does (cmake -P):
#   -DVALUES=<file>  -DREAD_BACK_TOOL=<values_read_back>
# Ends with status 0 and prints nothing when the file is usable.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/DeployValues.cmake")
deploy_values_read("${VALUES}" READ_BACK_TOOL "${READ_BACK_TOOL}")
