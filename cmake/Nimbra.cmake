# nimbra_add_area(<area> SOURCES ... [PUBLIC_LIBS ...])
# One static library per area: nimbra_<area>, alias Nimbra::<Area>.
function(nimbra_add_area area)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    set(target nimbra_${area})
    add_library(${target} STATIC ${ARG_SOURCES})
    string(SUBSTRING ${area} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${area} 1 -1 rest)
    add_library(Nimbra::${first}${rest} ALIAS ${target})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC nimbra_common_cfg ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# nimbra_add_tests(<area> SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest program per area, labelled with the area's name.
function(nimbra_add_tests area)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    set(target tests_${area})
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE nimbra_test_support ${ARG_LIBS})
    # Tests labelled x11 talk to the Xvfb display that scripts/test provides; the rest run offscreen.
    set(platform offscreen)
    if("x11" IN_LIST ARG_LABELS)
        set(platform xcb)
    endif()
    gtest_discover_tests(${target}
        PROPERTIES LABELS "${area};${ARG_LABELS}" ENVIRONMENT "QT_QPA_PLATFORM=${platform}"
        DISCOVERY_TIMEOUT 60
        DISCOVERY_MODE PRE_TEST)
endfunction()
