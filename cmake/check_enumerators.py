#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when an enumerator in Doxygen's XML output has no documentation.

Doxygen (1.9.4, Debian 12's) warns about every other undocumented public
name but not about the values of an enumeration; the docs target runs this
over the XML that Doxygen writes beside the HTML.

Usage: check_enumerators.py XML_DIR
"""
import glob
import os
import sys
import xml.etree.ElementTree as ElementTree


def described(element):
    return element is not None and "".join(element.itertext()).strip() != ""


def main(xml_dir):
    seen = set()
    missing = []
    for path in sorted(glob.glob(os.path.join(xml_dir, "*.xml"))):
        for enum in ElementTree.parse(path).getroot().iter("memberdef"):
            if enum.get("kind") != "enum":
                continue
            location = enum.find("location")
            for value in enum.findall("enumvalue"):
                name = value.findtext("name")
                if name in seen:
                    continue  # the same enumeration appears in its file and its group
                seen.add(name)
                if not described(value.find("briefdescription")) and not described(
                        value.find("detaileddescription")):
                    missing.append("%s:%s: error: Enumerator %s of %s is not documented." %
                                   (location.get("file"), location.get("line"), name, enum.findtext("name")))
    if not seen:
        print("%s: error: no enumerator found in Doxygen's XML output" % xml_dir)
        return 1
    for line in missing:
        print(line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
