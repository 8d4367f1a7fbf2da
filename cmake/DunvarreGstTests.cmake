# dunvarre_gst_test(<test> [PLUGIN_PATH <dir>] [SYSTEM_PLUGINS <name>...]):
# runs the test against GStreamer plugins of its own choosing, whatever else
# the machine (or the caller's environment) has. Every test that loads
# GStreamer goes through it.
#
# A machine's plugins are not the tests' business: loading all of them
# makes a test depend on each one (under AddressSanitizer, one that leaks
# at load fails every check of the harness), and on the order in which
# they win a rank. So the test gets
#   - a registry of its own in the build tree (GST_REGISTRY), rebuilt from
#     only the folders below;
#   - as the system's plugins (GST_PLUGIN_SYSTEM_PATH, which also stands
#     for the user's own plugin folder), a folder of the build holding
#     links to just the SYSTEM_PLUGINS (libgst<name>.so of GStreamer's
#     pluginsdir, from pkg-config, found at configure time); a name the
#     machine lacks gets no link, and the test says so when it needs it;
#   - as the extra plugin path (GST_PLUGIN_PATH) only PLUGIN_PATH, ours, or
#     nothing for a test that registers the element statically.
# Each variable is set under both its names, GStreamer's _1_0 one first.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
# GStreamer's plugin folder, global: the include guard lets only the first
# directory that includes this file run it, and every other one calls the
# function too.
pkg_get_variable(plugins_dir gstreamer-1.0 pluginsdir)
set_property(GLOBAL PROPERTY DUNVARRE_GST_SYSTEM_PLUGINS_DIR "${plugins_dir}")

function(dunvarre_gst_test test)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PLUGIN_PATH" "SYSTEM_PLUGINS")
  get_property(plugins_dir GLOBAL PROPERTY DUNVARRE_GST_SYSTEM_PLUGINS_DIR)
  set(home "${PROJECT_BINARY_DIR}/gst-tests/${test}")
  set(system "${home}/system-plugins")
  file(REMOVE_RECURSE "${system}")
  file(MAKE_DIRECTORY "${system}")
  foreach(name IN LISTS arg_SYSTEM_PLUGINS)
    set(plugin "${plugins_dir}/libgst${name}.so")
    if(EXISTS "${plugin}")
      file(CREATE_LINK "${plugin}" "${system}/libgst${name}.so" SYMBOLIC)
    endif()
  endforeach()

  set(environment "")
  foreach(variable IN ITEMS GST_REGISTRY_1_0 GST_REGISTRY)
    list(APPEND environment "${variable}=set:${home}/registry.bin")
  endforeach()
  foreach(variable IN ITEMS GST_PLUGIN_SYSTEM_PATH_1_0 GST_PLUGIN_SYSTEM_PATH)
    list(APPEND environment "${variable}=set:${system}")
  endforeach()
  foreach(variable IN ITEMS GST_PLUGIN_PATH_1_0 GST_PLUGIN_PATH)
    if(arg_PLUGIN_PATH)
      list(APPEND environment "${variable}=set:${arg_PLUGIN_PATH}")
    else()
      list(APPEND environment "${variable}=unset:")
    endif()
  endforeach()
  set_property(TEST "${test}" APPEND PROPERTY ENVIRONMENT_MODIFICATION "${environment}")
endfunction()
