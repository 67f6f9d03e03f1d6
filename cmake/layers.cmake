# The core's layers, bottom to top: each folder is an object library,
# nexel_layer_<folder>, that sees only its own headers and those of the
# layers it links, so an include against the layering fails to compile. A
# layer's headers are reached as "<folder>/file.hpp" through a folder of the
# build tree that holds one link, named after the folder, to its sources.
function(nexel_layer dir)
  get_filename_component(name ${dir} NAME)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(nexel_layer_${name} OBJECT ${sources})
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  target_include_directories(nexel_layer_${name} PUBLIC ${root}
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
  target_compile_options(nexel_layer_${name} PRIVATE -Wall -Wextra)
  target_link_libraries(nexel_layer_${name} PUBLIC ${ARGN})
endfunction()

set(nexel_src ${PROJECT_SOURCE_DIR}/src)
nexel_layer(${PROJECT_SOURCE_DIR}/lattix)
nexel_layer(${nexel_src}/core nexel_layer_lattix)
nexel_layer(${nexel_src}/runtime nexel_layer_core TBB::tbb Threads::Threads)
nexel_layer(${nexel_src}/grid nexel_layer_runtime)
nexel_layer(${nexel_src}/pairs nexel_layer_grid)
nexel_layer(${nexel_src}/knearest nexel_layer_grid)
nexel_layer(${nexel_src}/persistent nexel_layer_pairs)
nexel_layer(${nexel_src}/batch nexel_layer_pairs nexel_layer_knearest)
nexel_layer(${nexel_src}/capi nexel_layer_persistent nexel_layer_batch)
# The GPU loader opens the CUDA libraries at run time.
nexel_layer(${PROJECT_SOURCE_DIR}/gpu nexel_layer_capi ${CMAKE_DL_LIBS})
set(nexel_layers lattix core runtime grid pairs knearest persistent batch capi gpu)
