"""Trimming as the whole program does it: Unicode White_Space at both ends, and nothing else."""

# Python's str.strip() also strips U+001C..U+001F, which are no Unicode white space.
WHITE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
               "\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")


def trim(text):
    return text.strip(WHITE_SPACE)
