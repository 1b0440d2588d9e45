# nimbra_add_area(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library: nimbra_<name>, alias Nimbra::<Name> (messages_ui -> Nimbra::MessagesUi).
# A library goes under PUBLIC_LIBS only when a header of this one includes its headers; everything
# the sources alone use is PRIVATE.
function(nimbra_add_area name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    set(target nimbra_${name})
    add_library(${target} STATIC ${ARG_SOURCES})
    string(REPLACE "_" ";" words ${name})
    set(alias "")
    foreach(word IN LISTS words)
        string(SUBSTRING ${word} 0 1 first)
        string(TOUPPER ${first} first)
        string(SUBSTRING ${word} 1 -1 rest)
        string(APPEND alias ${first}${rest})
    endforeach()
    add_library(Nimbra::${alias} ALIAS ${target})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC nimbra_common_cfg ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# nimbra_add_tests(<area> SOURCES ... LIBS ... [NAME <program>] [LABELS x11])
# One GoogleTest program per area (a second one only where it needs a display), labelled with the
# area's name.
function(nimbra_add_tests area)
    cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    set(target tests_${area})
    if(ARG_NAME)
        set(target ${ARG_NAME})
    endif()
    nimbra_batch_sources(sources ${target} ${ARG_SOURCES})
    add_executable(${target} ${sources})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
    # A fixture in a test file's anonymous namespace is the file's own, also inside a batch.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    target_link_libraries(${target} PRIVATE nimbra_test_support ${ARG_LIBS})
    # Tests that talk to the Xvfb display scripts/test provides carry the label <area>-x11, so that
    # both `ctest -L <area>` and `ctest -L x11` select them (discovered tests take one label here:
    # a list would not survive the discovery script). The rest run offscreen.
    # The display's input focus and pointer are shared: its tests take turns.
    set(label ${area})
    set(platform offscreen)
    set(lock "")
    if("x11" IN_LIST ARG_LABELS)
        set(label ${area}-x11)
        set(platform xcb)
        set(lock RESOURCE_LOCK x11-display)
    endif()
    gtest_discover_tests(${target}
        PROPERTIES LABELS ${label} ENVIRONMENT "QT_QPA_PLATFORM=${platform}" ${lock}
        DISCOVERY_TIMEOUT 60
        DISCOVERY_MODE PRE_TEST)
endfunction()

# nimbra_batch_sources(<out-var> <target> <source>...)
# Test files compiled a few at a time: most of a test file's compile time goes to the same Qt and
# GoogleTest templates, which a batch instantiates once. The batch files include their members by
# paths relative to the source tree, so that ccache shares them between clones. Files with their own
# Qt meta-objects stay alone, where AUTOMOC finds them.
set(NIMBRA_BATCH_SIZE 4 CACHE STRING "Test source files compiled together (1: each alone)")
function(nimbra_batch_sources out target)
    set(alone "")
    set(batched "")
    foreach(source IN LISTS ARGN)
        get_filename_component(path ${source} ABSOLUTE)
        file(STRINGS ${path} meta REGEX "Q_OBJECT|Q_GADGET|\\.moc\"")
        if(NOT source MATCHES "\\.cpp$" OR meta OR NIMBRA_BATCH_SIZE LESS 2)
            list(APPEND alone ${source})
        else()
            file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${path})
            list(APPEND batched ${relative})
        endif()
    endforeach()
    set(result ${alone})
    list(LENGTH batched count)
    set(index 0)
    set(number 0)
    while(index LESS count)
        set(content "")
        foreach(offset RANGE 1 ${NIMBRA_BATCH_SIZE})
            if(index LESS count)
                list(GET batched ${index} member)
                string(APPEND content "#include \"${member}\"\n")
                math(EXPR index "${index} + 1")
            endif()
        endforeach()
        set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch${number}.cpp)
        file(CONFIGURE OUTPUT ${file} CONTENT "${content}")
        list(APPEND result ${file})
        math(EXPR number "${number} + 1")
    endwhile()
    set(${out} ${result} PARENT_SCOPE)
endfunction()
