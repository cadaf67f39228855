#!/usr/bin/python3
"""Holds a lock on an SQLite database from a process of its own.

Usage: hold_lock.py <database> exclusive|immediate

Takes the lock (BEGIN EXCLUSIVE: nobody else may read; BEGIN IMMEDIATE:
others may read but not write), prints "LOCKED", and keeps the lock until
its standard input is closed; then rolls back and ends.
"""
import sqlite3
import sys

db, mode = sys.argv[1], sys.argv[2]
conn = sqlite3.connect(db, isolation_level=None, timeout=10)
conn.execute("BEGIN EXCLUSIVE" if mode == "exclusive" else "BEGIN IMMEDIATE")
if mode == "exclusive":
    # In rollback-journal mode the exclusive lock is taken at once; read
    # something so that the schema is loaded under it.
    conn.execute("select count(*) from sqlite_master").fetchone()
print("LOCKED", flush=True)
sys.stdin.read()
conn.execute("ROLLBACK")
conn.close()
