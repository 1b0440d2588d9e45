#!/usr/bin/env python3
"""Checks that every include between areas follows the libraries' links.

A header may include the headers of its own library and of what that library links PUBLIC
(transitively); a source file also those of what its library links PRIVATE. On top of that, no
file outside src/app includes a header of src/app, and the design system includes only itself,
the platform and the workspace value types. Only views (libraries named *_ui, and the areas of
views alone), the design system and the application's parts link Qt Widgets, even indirectly, so
controllers stay free of widgets.

Usage: check-layers.py <source root>. Prints one line per fault and exits 1 when there is any.
"""

import pathlib
import re
import sys

AREA_CALL = re.compile(r"nimbra_add_area\(\s*(\w+)(.*?)\)\s*$", re.S | re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+/[^"]+)"', re.M)
KEYWORDS = ("SOURCES", "PUBLIC_LIBS", "PRIVATE_LIBS")
DESIGN_MAY_INCLUDE = {"design", "platform", "storage_types"}
# Areas made of views alone, which need no separate _ui library.
VIEW_AREAS = {"workspace"}


def alias(name):
    return "Nimbra::" + "".join(word[:1].upper() + word[1:] for word in name.split("_"))


def read_areas(src):
    """name -> {'files': set of paths under src, 'public': [...], 'private': [...]}"""
    areas = {}
    for cmake in sorted(src.rglob("CMakeLists.txt")):
        folder = cmake.parent
        for match in AREA_CALL.finditer(cmake.read_text()):
            name, body = match.group(1), match.group(2)
            body = re.sub(r"#.*", "", body)
            lists = {key: [] for key in KEYWORDS}
            current = None
            for word in body.split():
                if word in KEYWORDS:
                    current = word
                elif current:
                    lists[current].append(word)
            areas[name] = {
                "files": {(folder / f).relative_to(src).as_posix() for f in lists["SOURCES"]},
                "public": lists["PUBLIC_LIBS"],
                "private": lists["PRIVATE_LIBS"],
            }
    by_alias = {alias(name): name for name in areas}
    for area in areas.values():
        libs = area["public"] + area["private"]
        area["widgets"] = "Qt6::Widgets" in libs
        for key in ("public", "private"):
            area[key] = [by_alias[lib] for lib in area[key] if lib in by_alias]
    return areas


def owner_of(path, areas, folders):
    """The library a file under src belongs to: that of its .cpp, else the one of its folder."""
    stem = path.rsplit(".", 1)[0]
    for name, area in areas.items():
        if stem + ".cpp" in area["files"]:
            return name
    candidates = folders.get(path.rsplit("/", 1)[0], [])
    if len(candidates) == 1:
        return candidates[0]
    # A folder of several libraries: header-only files belong to the one named after the area.
    area_name = path.split("/")[0]
    return area_name if area_name in candidates else None


def public_closure(name, areas):
    seen, stack = set(), [name]
    while stack:
        for lib in areas[stack.pop()]["public"]:
            if lib not in seen:
                seen.add(lib)
                stack.append(lib)
    return seen


def linked(name, areas):
    seen, stack = set(), [name]
    while stack:
        area = areas[stack.pop()]
        for lib in area["public"] + area["private"]:
            if lib not in seen:
                seen.add(lib)
                stack.append(lib)
    return seen


# Areas that hold views only, with no controller to keep free of widgets.
VIEW_AREAS = {"workspace"}


def may_link_widgets(name, areas):
    return (name.endswith("_ui") or name == "design" or name in VIEW_AREAS
            or all(path.startswith("app/") for path in areas[name]["files"]))


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    src = root / "src"
    areas = read_areas(src)
    folders = {}
    for name, area in areas.items():
        for path in area["files"]:
            folders.setdefault(path.rsplit("/", 1)[0], []).append(name)
    for names in folders.values():
        names[:] = sorted(set(names))

    faults = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp"):
            continue
        path = file.relative_to(src).as_posix()
        me = owner_of(path, areas, folders)
        built = file.suffix == ".h" or any(path in area["files"] for area in areas.values())
        if me is None or not built:
            if path != "app/main.cpp":
                faults.append(f"{path}: belongs to no library")
            continue
        reach = {me} | public_closure(me, areas)
        if file.suffix == ".cpp":
            for lib in areas[me]["private"] + areas[me]["public"]:
                reach |= {lib} | public_closure(lib, areas)
        for included in INCLUDE.findall(file.read_text()):
            if not (src / included).exists():
                continue  # a generated file, or one outside src
            if included.startswith("app/") and not path.startswith("app/"):
                faults.append(f"{path}: includes {included}, a header of the application")
            target = owner_of(included, areas, folders)
            if target is None:
                faults.append(f"{path}: includes {included}, which belongs to no library")
            elif path.startswith("design/") and target not in DESIGN_MAY_INCLUDE:
                faults.append(f"{path}: the design system includes {included} ({target})")
            elif target not in reach:
                how = "PUBLIC" if file.suffix == ".h" else "PUBLIC or PRIVATE"
                faults.append(
                    f"{path}: includes {included}, but {me} does not link {target} {how}")
    for name in sorted(areas):
        if may_link_widgets(name, areas):
            continue
        through = [lib for lib in [name] + sorted(linked(name, areas)) if areas[lib]["widgets"]]
        if through:
            faults.append(f"{name}: links Qt Widgets (through {', '.join(through)})")
    for fault in faults:
        print(fault)
    print(f"{len(areas)} libraries checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
