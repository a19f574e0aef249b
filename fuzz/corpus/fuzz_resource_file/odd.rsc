EMPTY =
 = no name
X = "unterminated
Y = a = b
	Z	=	t
